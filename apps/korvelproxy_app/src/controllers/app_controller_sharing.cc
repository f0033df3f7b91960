// AppController: community sharing. Sharing is also the condition for the
// device's own use of the service.
#include "src/controllers/app_controller.h"

namespace korvel::app {

// Makes at most one startSharing attempt, then reads the state again. The second read is the real
// answer: startSharing stores failures in errorMessage and may also return without doing anything,
// so its end alone proves nothing.
Task<bool> AppController::ensureCommunitySharing() {
  auto self = shared_from_this();
  if (runtime_->contributorRunning() && communityStatus.sharingActive) co_return true;
  co_await startSharing();
  co_return runtime_->contributorRunning() && communityStatus.sharingActive;
}

Task<void> AppController::startSharing() {
  auto self = shared_from_this();
  if (!canShare() || busy || disposed_ || _exiting) co_return;
  busy = true;
  errorMessage.reset();
  _notify();

  std::exception_ptr failure;
  try {
    co_await _startSharingSteps();
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  _endBusy(failure);
}

Task<void> AppController::_startSharingSteps() {
  auto self = shared_from_this();
  if (versionBlocking()) throw AppError(ErrorKind::kState, _(kUpdateBlocking));
  if (sharingPause != SharingPause::kNone) throw AppError(ErrorKind::kState, _pauseSentence());
  if (!networkEligibility || !networkEligibility->eligible) {
    throw AppError(ErrorKind::kState,
                   networkEligibility ? TranslateText(networkEligibility->reason) : _(kNetworkRequired));
  }
  if (!communityStatus.consentAccepted) {
    std::string version = co_await credentials_->readProvisionedConsentVersion();
    if (version != kConsentVersionV1 && version != kConsentVersion) version = kConsentVersion;
    CommunityStatus answer = co_await api_->acceptCommunityConsent(version, consumerToken, contributorToken);
    communityStatus = answer;
  }
  if (!communityStatus.consentAccepted) throw AppError(ErrorKind::kState, _(kConsentNotRecorded));
  // The app began to exit during the consent call: nothing starts now.
  if (_exiting || disposed_) co_return;
  if (!runtime_->contributorProcessExists()) {
    runtime_->setContributorLimits(_contributorLimits());
    _agentLimits = _contributorLimits();
  }
  // An agent between relay sessions: this waits for its next one.
  co_await runtime_->startContributor(contributorToken);
  if (!runtime_->contributorRunning()) throw AppError(ErrorKind::kState, _(kSharingNotActivated));
  communityStatus.sharingActive = true;
  _sharingPausedByUser = false;
  co_await _rememberState();
}

Task<void> AppController::stopSharing() {
  auto self = shared_from_this();
  if (busy || disposed_) co_return;
  // Marks the stop as the user's own; a later successful startSharing clears it.
  _sharingPausedByUser = true;
  busy = true;
  if (runtime_->clientRunning()) _clientTransition = ConnectionPhase::kDisconnecting;
  errorMessage.reset();
  _notify();

  std::exception_ptr failure;
  try {
    co_await _stopSharingAndClient();
    co_await _saveBudget();
    co_await _rememberState(false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  _clientTransition.reset();
  _endBusy(failure);
}

Task<void> AppController::_stopSharingAndClient() {
  auto self = shared_from_this();
  // The client first: connecting without sharing is not possible.
  co_await _stopClientAndForgetConnection();
  co_await runtime_->stopContributor();
  communityStatus.sharingActive = false;
}

Task<void> AppController::refreshCommunityStatus() {
  auto self = shared_from_this();
  if (consumerToken.empty() || disposed_) co_return;
  std::optional<CommunityStatus> answer;
  try {
    answer = co_await api_->communityStatus(consumerToken);
  } catch (...) {
  }
  if (disposed_) co_return;
  if (answer) {
    communityStatus = *answer;
  } else {
    // Without an answer the last consent value stays, and only sharingActive is dropped.
    communityStatus.sharingActive = false;
  }
  _notify();
}

}  // namespace korvel::app
