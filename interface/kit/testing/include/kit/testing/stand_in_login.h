// For tests against the real core and the service's stand-in: signs the
// core in with the code the stand-in sent. The test links the stand-in
// (nimbrel_testservice). Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/core.h"
#include "kit/testing/qt_test_main.h"
#include "testservice/testservice.h"

namespace nimbrel::ui::testing {

// Asks for a code for email, answers with the one the stand-in sent and
// waits until the core is signed in; says which step did not come.
inline ::testing::AssertionResult signInAtStandIn(Core* core, testservice::Service& service, const char* email) {
  core->sendLoginCode(QString::fromUtf8(email));
  if (!spinUntil([&] { return core->state().auth.step == "code"; }, 10000)) {
    return ::testing::AssertionFailure() << "no code was asked for: " << core->problemText().toStdString();
  }
  const std::optional<std::string> code = service.LastCode(email);
  if (!code) return ::testing::AssertionFailure() << "the stand-in sent no code";
  core->verifyLoginCode(QString::fromStdString(*code));
  if (!spinUntil([&] { return core->isLoggedIn(); }, 10000)) {
    return ::testing::AssertionFailure() << "not signed in: " << core->problemText().toStdString();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace nimbrel::ui::testing
