// AppController: update checks, the stop for a required update, and the
// download and installation with progress.
#include "src/controllers/app_controller.h"

namespace korvel::app {

namespace {

// Before the running app is replaced: no more refreshes, both programs down.
Task<void> StopBeforeRestart(std::weak_ptr<AppController> weak, std::shared_ptr<TunnelRuntime> runtime,
                             std::function<void()> cancelTimer) {
  if (weak.expired()) co_return;
  // Cancelled first: both stops below suspend, and a refresh must not fire between them.
  cancelTimer();
  co_await runtime->stopClient();
  co_await runtime->stopContributor();
}

}  // namespace

Task<std::optional<AppUpdate>> AppController::checkForUpdateNow() {
  // Holds the controller alive across each co_await, since members are used after it resumes.
  auto self = shared_from_this();
  if (consumerToken.empty()) throw AppError(ErrorKind::kState, _(kNotSetUp));
  // Set before the wait, so a _checkForUpdateOnce that runs meanwhile returns at once. It stays
  // set if the check throws, and that error goes to the caller.
  _updateChecked = true;
  std::optional<AppUpdate> offer = co_await updates_->checkForUpdate(consumerToken);
  // Disposed during the wait: the caller still gets the offer, but no state changes and no
  // listener is called.
  if (disposed_) co_return offer;
  availableUpdate = offer;
  if (versionBlocking()) co_await _stopForRequiredUpdate();
  if (!disposed_) _notify();
  co_return offer;
}

Task<void> AppController::_checkForUpdateOnce() {
  auto self = shared_from_this();
  // Returning here leaves _updateChecked unset, so a start with the relay offline does not use up
  // the one check.
  if (_updateChecked || consumerToken.empty() || relayOffline || disposed_) co_return;
  _updateChecked = true;
  co_await _refreshUpdate();
}

Task<void> AppController::_refreshUpdate() {
  auto self = shared_from_this();
  if (consumerToken.empty() || disposed_) co_return;
  try {
    std::optional<AppUpdate> offer = co_await updates_->checkForUpdate(consumerToken);
    if (disposed_) co_return;
    // An empty result clears an earlier offer; a check that throws skips this line and keeps it.
    availableUpdate = offer;
    if (versionBlocking()) co_await _stopForRequiredUpdate();
    if (!disposed_) _notify();
  } catch (...) {
    // Quiet: the next chance is a check the user asks for.
  }
}

Task<void> AppController::_stopForRequiredUpdate() {
  auto self = shared_from_this();
  co_await _stopClientAndForgetConnection();
  if (runtime_->contributorRunning()) co_await runtime_->stopContributor();
  if (!disposed_) _notify();
}

Task<void> AppController::installAvailableUpdate() {
  auto self = shared_from_this();
  // No co_await lies between this test and setting installingUpdate, so a second call during a
  // download returns here.
  if (!availableUpdate || installingUpdate || disposed_) co_return;
  installingUpdate = true;
  installProgress = 0.0;
  errorMessage.reset();
  _notify();

  std::weak_ptr<AppController> weak = self;
  // Copied because a check that ends during the download may replace or clear availableUpdate.
  AppUpdate offer = *availableUpdate;
  AppUpdateService::BeforeRestart beforeRestart = [weak, runtime = runtime_]() {
    return StopBeforeRestart(weak, runtime, [weak] {
      if (auto c = weak.lock()) c->_cancelRefreshTimer();
    });
  };
  AppUpdateService::OnProgress onProgress = [weak](std::optional<double> fraction) {
    auto c = weak.lock();
    if (!c || c->disposed_) return;
    c->installProgress = fraction;
    c->_notify();
  };
  // Kept until after the disposed_ test, so success and failure share the cleanup below.
  std::exception_ptr failure;
  try {
    co_await updates_->downloadAndInstall(offer, beforeRestart, onProgress);
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  if (failure) errorMessage = _friendlyError(failure);
  installingUpdate = false;
  installProgress.reset();
  _notify();
}

}  // namespace korvel::app
