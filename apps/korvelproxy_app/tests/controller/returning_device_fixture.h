// A device from an earlier run that was sharing and connected when it ended,
// with a double of every service: the start the limits and usage tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/controllers/app_controller.h"
#include "tests/controller/app_controller_test_doubles.h"

namespace korvel::app::testing {

class ReturningDeviceTest : public ::testing::Test {
 protected:
  ReturningDeviceTest()
      : api_(std::make_shared<FakeExitApi>(&log_)),
        credentials_(std::make_shared<FakeCredentialStore>(&log_)),
        runtime_(std::make_shared<FakeRuntime>(&log_)) {
    credentials_->values = {{"consumer", "consumer-1"}, {"contributor", "contributor-1"},
                            {"terms", "community-free-v2"}, {"consent", "community-free-v2"}};
    preferences_->stored = AppPreferences{"random", true};
  }
  ~ReturningDeviceTest() override {
    if (controller_) controller_->dispose();
    Drain();
  }

  // The options every start has; a test adds its own seams.
  static AppController::Options BaseOptions() {
    using namespace std::chrono_literals;
    AppController::Options options;
    options.randomSeed = 7;
    options.networkSignature = [] { return std::optional<std::string>("eth0=192.0.2.10"); };
    options.deviceName = "test-host";
    options.refreshPeriod = 3600s;  // ticks are driven by hand
    return options;
  }
  AppController& Make(AppController::Options options) {
    controller_ = std::make_shared<AppController>(api_, credentials_, std::make_shared<FakeNotifier>(), preferences_,
                                                  runtime_, std::make_shared<FakeUpdateService>(&log_), options);
    return *controller_;
  }
  AppController& Initialize() {
    RunUntilDone(controller_->initialize());
    Drain();
    return *controller_;
  }
  // The agent's usage report of its current relay session.
  void Agent(uint64_t toInternet, uint64_t fromInternet) {
    runtime_->ReportUsage([&](TunnelUsage& u) {
      u.bytesToInternet = toInternet;
      u.bytesFromInternet = fromInternet;
    });
    Drain();
  }

  CallLog log_;
  std::shared_ptr<FakeExitApi> api_;
  std::shared_ptr<FakeCredentialStore> credentials_;
  std::shared_ptr<FakePreferenceStore> preferences_ = std::make_shared<FakePreferenceStore>();
  std::shared_ptr<FakeRuntime> runtime_;
  std::shared_ptr<AppController> controller_;
};

}  // namespace korvel::app::testing
