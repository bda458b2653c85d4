// main() of the interface's GoogleTest programs: a QGuiApplication (headless
// under the offscreen platform the tests run with), or with
// NIMBREL_UI_TEST_WIDGETS a QApplication as the app makes, with the app's
// translations, as the app has them, then the tests.
#ifdef NIMBREL_UI_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "i18n/translations.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define NIMBREL_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(NIMBREL_TEST_LEAK_CHECK)
#define NIMBREL_TEST_LEAK_CHECK 1
#endif
#ifdef NIMBREL_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  TestApplication app(argc, argv);
  if (!nimbrel::ui::installTranslations()) std::fprintf(stderr, "the app's translations did not load\n");
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Leave as the app does (leaveProcess): a program that started the core
  // in this process still has its threads at work (a sync under way, the
  // event thread in RuvelWaitForEvent), and the destructors exit() runs
  // would tear down what they use under them. The leak check that exit()
  // would run comes first.
#ifdef NIMBREL_TEST_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::quick_exit(result);
}
