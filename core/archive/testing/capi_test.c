/*
 * The C entry points seen from C, against the test worker registered in the
 * test build of the library (see test_worker.cc). Every returned text is
 * freed, so a sanitizer build's leak check covers the whole surface.
 */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "nimbrel/core.h"

#define CHECK(cond, ...)                                          \
  do {                                                            \
    if (!(cond)) {                                                \
      fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__);        \
      fprintf(stderr, __VA_ARGS__);                               \
      fputc('\n', stderr);                                        \
      exit(1);                                                    \
    }                                                             \
  } while (0)

/* Checks that got is exactly want, then frees it. */
#define EXPECT_TEXT(got, want) expectText((got), (want), #got, __LINE__)
static void expectText(char* got, const char* want, const char* what, int line) {
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "FAIL line %d: %s\n  got:  %.300s\n  want: %s\n", line, what, got ? got : "(null)", want);
    exit(1);
  }
  RuvelFree(got);
}

/* Checks that got begins with prefix, then frees it. */
#define EXPECT_PREFIX(got, prefix) expectPrefix((got), (prefix), #got, __LINE__)
static void expectPrefix(char* got, const char* prefix, const char* what, int line) {
  if (got == NULL || strncmp(got, prefix, strlen(prefix)) != 0) {
    fprintf(stderr, "FAIL line %d: %s\n  got:    %.300s\n  prefix: %s\n", line, what, got ? got : "(null)", prefix);
    exit(1);
  }
  RuvelFree(got);
}

static void onWatchdog(int sig) {
  (void)sig;
  static const char msg[] = "FAIL: watchdog: the test did not finish in time\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(1);
}

static void pause1ms(void) {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, NULL);
}

/* Polls RuvelLatest until it shows want (the watchdog ends a hang). */
static void awaitLatest(const char* want) {
  for (;;) {
    char* got = RuvelLatest();
    CHECK(got != NULL, "RuvelLatest returned null");
    int same = strcmp(got, want) == 0;
    RuvelFree(got);
    if (same) return;
    pause1ms();
  }
}

static void emit(int n) {
  char arg[32], want[48];
  snprintf(arg, sizeof arg, "{\"n\":%d}", n);
  snprintf(want, sizeof want, "{\"p\":{\"n\":%d}}", n);
  EXPECT_TEXT(RuvelCall("emit", arg), "{\"p\":{}}");
  awaitLatest(want);
}

#define GATE_THREADS 32
struct gateCall {
  pthread_t thread;
  int i;
  char* reply;
};
static void* callGate(void* p) {
  struct gateCall* c = p;
  char arg[48];
  snprintf(arg, sizeof arg, "{\"i\":%d,\"n\":%d}", c->i, GATE_THREADS);
  c->reply = RuvelCall("gate", arg);
  return NULL;
}

static void* waitEvent(void* p) {
  *(char**)p = RuvelWaitForEvent();
  return NULL;
}

static void* callSlow(void* p) {
  *(char**)p = RuvelCall("slow", "{\"ms\":120000}");
  return NULL;
}

static char* bigString(size_t bytes) {
  char* s = malloc(bytes + 1);
  CHECK(s != NULL, "out of memory");
  memset(s, 'x', bytes);
  s[0] = '"';
  s[bytes - 1] = '"';
  s[bytes] = '\0';
  return s;
}

int main(void) {
  signal(SIGALRM, onWatchdog);
  alarm(120);

  /* Before RuvelStart. */
  EXPECT_TEXT(RuvelState(), "{\"p\":\"stopped\"}");
  EXPECT_TEXT(RuvelRestarts(), "{\"p\":0}");
  EXPECT_TEXT(RuvelLatest(), "{}");
  EXPECT_TEXT(RuvelCall("echo", "{}"),
              "{\"c\":\"not_running\",\"e\":\"ruvel: the worker is not running: RuvelStart has not been called, or RuvelStop has\"}");
  EXPECT_TEXT(RuvelRequest("{}"),
              "{\"c\":\"not_running\",\"e\":\"ruvel: the worker is not running: RuvelStart has not been called, or RuvelStop has\"}");
  RuvelStop();
  RuvelFree(NULL);

  /* A malformed argument list starts nothing. */
  EXPECT_PREFIX(RuvelStart("", "[1]"), "{\"c\":\"failed\",\"e\":\"cannot read the argument list: ");
  EXPECT_PREFIX(RuvelStart("", "[\"a\""), "{\"c\":\"failed\",\"e\":\"cannot read the argument list: invalid JSON at offset 4");
  EXPECT_TEXT(RuvelState(), "{\"p\":\"stopped\"}");

  EXPECT_TEXT(RuvelStart("", NULL), "{}");
  EXPECT_TEXT(RuvelStart("", "[]"), "{\"c\":\"failed\",\"e\":\"already started\"}");

  /* The first event is the initial state. */
  EXPECT_TEXT(RuvelWaitForEvent(), "{\"p\":{\"n\":0}}");
  EXPECT_TEXT(RuvelState(), "{\"p\":\"running\"}");
  EXPECT_TEXT(RuvelRestarts(), "{\"p\":0}");

  /* Arguments: passed through compacted, byte for byte otherwise. */
  EXPECT_TEXT(RuvelCall("echo", "{\"a\":[1,2.50,\"x y\"]}"), "{\"p\":{\"a\":[1,2.50,\"x y\"]}}");
  EXPECT_TEXT(RuvelCall("echo", "{}"), "{\"p\":{}}");
  EXPECT_TEXT(RuvelCall("echo", "null"), "{\"p\":null}");
  EXPECT_TEXT(RuvelCall("echo", "{\n  \"a\": 1,\n  \"b\": \"line\\nfeed\"\n}\n"),
              "{\"p\":{\"a\":1,\"b\":\"line\\nfeed\"}}");
  EXPECT_TEXT(RuvelCall("echo", ""), "{\"c\":\"failed\",\"e\":\"invalid JSON at offset 0: unexpected end of input\"}");
  EXPECT_TEXT(RuvelCall("echo", NULL), "{\"c\":\"failed\",\"e\":\"invalid JSON at offset 0: unexpected end of input\"}");
  EXPECT_PREFIX(RuvelCall("echo", "{\"a\":"), "{\"c\":\"failed\",\"e\":\"invalid JSON at offset 5");
  EXPECT_TEXT(RuvelCall("nothing", "{}"), "{}");
  EXPECT_TEXT(RuvelCall("noop", "{}"), "{\"p\":{}}");

  /* Refusals. */
  EXPECT_TEXT(RuvelCall("refuse", "{\"message\":\"the task needs a name\"}"),
              "{\"c\":\"refused\",\"e\":\"the task needs a name\"}");
  EXPECT_PREFIX(RuvelCall("refuse", "{\"message\":5}"), "{\"c\":\"refused\",\"e\":\"cannot read a refuse request: ");
  EXPECT_TEXT(RuvelCall("tasks.nope", "{}"), "{\"c\":\"refused\",\"e\":\"unsupported request type: \\\"tasks.nope\\\"\"}");
  EXPECT_TEXT(RuvelRequest("{}"), "{\"c\":\"refused\",\"e\":\"unsupported request type: \\\"\\\"\"}");
  EXPECT_TEXT(RuvelCall(NULL, "{}"), "{\"c\":\"refused\",\"e\":\"unsupported request type: \\\"\\\"\"}");
  EXPECT_TEXT(RuvelCall("throw", "{}"), "{\"c\":\"refused\",\"e\":\"handler panicked: boom\"}");
  EXPECT_TEXT(RuvelCall("echo", "[true]"), "{\"p\":[true]}");

  /* Lines over the 16 MiB cap: a clear error each, and the core serves on. */
  EXPECT_PREFIX(RuvelCall("big", "{\"size\":17825792}"), "{\"c\":\"refused\",\"e\":\"reply too large: ");
  EXPECT_TEXT(RuvelCall("echo", "[1]"), "{\"p\":[1]}");
  char* huge = bigString(17u << 20);
  EXPECT_PREFIX(RuvelCall("echo", huge), "{\"c\":\"failed\",\"e\":\"ruvel: request too large: ");
  free(huge);
  EXPECT_TEXT(RuvelCall("echo", "[2]"), "{\"p\":[2]}");
  /* Just under the cap still goes through: 16 MiB - 64 bytes of text. */
  huge = bigString((16u << 20) - 64);
  char* back = RuvelCall("echo", huge);
  CHECK(back != NULL && strncmp(back, "{\"p\":\"xx", 8) == 0 && strlen(back) == strlen(huge) + 6,
        "a 16 MiB - 64 B argument did not come back whole: %.60s", back ? back : "(null)");
  RuvelFree(back);
  free(huge);
  EXPECT_TEXT(RuvelRestarts(), "{\"p\":0}");

  /* Three events between two waits come back as one, the newest. */
  emit(1);
  emit(2);
  emit(3);
  EXPECT_TEXT(RuvelWaitForEvent(), "{\"p\":{\"n\":3}}");
  /* The next wait waits for a new event. */
  char* waited = NULL;
  pthread_t waiter;
  CHECK(pthread_create(&waiter, NULL, waitEvent, &waited) == 0, "pthread_create");
  emit(4);
  pthread_join(waiter, NULL);
  EXPECT_TEXT(waited, "{\"p\":{\"n\":4}}");
  EXPECT_TEXT(RuvelLatest(), "{\"p\":{\"n\":4}}");

  /* 32 calls at once: the worker finishes them in reverse, and every caller
   * still gets its own reply. */
  struct gateCall calls[GATE_THREADS];
  for (int i = 0; i < GATE_THREADS; ++i) {
    calls[i].i = i;
    calls[i].reply = NULL;
    CHECK(pthread_create(&calls[i].thread, NULL, callGate, &calls[i]) == 0, "pthread_create");
  }
  for (int i = 0; i < GATE_THREADS; ++i) pthread_join(calls[i].thread, NULL);
  for (int i = 0; i < GATE_THREADS; ++i) {
    char want[64];
    snprintf(want, sizeof want, "{\"p\":{\"i\":%d,\"order\":%d}}", i, GATE_THREADS - 1 - i);
    EXPECT_TEXT(calls[i].reply, want);
  }

  /* A call in flight when the core stops fails with not_running. */
  char* slow = NULL;
  pthread_t slowThread;
  CHECK(pthread_create(&slowThread, NULL, callSlow, &slow) == 0, "pthread_create");
  for (;;) {
    char* n = RuvelCall("slowing", "{}");
    int inFlight = n != NULL && strcmp(n, "{\"p\":1}") == 0;
    RuvelFree(n);
    if (inFlight) break;
    pause1ms();
  }
  RuvelStop();
  pthread_join(slowThread, NULL);
  EXPECT_TEXT(slow, "{\"c\":\"not_running\",\"e\":\"ruvel: the worker is not running\"}");
  EXPECT_TEXT(RuvelState(), "{\"p\":\"stopped\"}");
  EXPECT_TEXT(RuvelRestarts(), "{\"p\":0}");
  EXPECT_TEXT(RuvelCall("echo", "{}"),
              "{\"c\":\"not_running\",\"e\":\"ruvel: the worker is not running: RuvelStart has not been called, or RuvelStop has\"}");
  /* The latest event outlives the supervisor. */
  EXPECT_TEXT(RuvelLatest(), "{\"p\":{\"n\":4}}");

  /* A new start after a stop. */
  EXPECT_TEXT(RuvelStart(NULL, "null"), "{}");
  EXPECT_TEXT(RuvelWaitForEvent(), "{\"p\":{\"n\":0}}");
  EXPECT_TEXT(RuvelCall("echo", "\"again\""), "{\"p\":\"again\"}");
  RuvelStop();
  RuvelStop();

  printf("capi_test: all checks passed\n");
  return 0;
}
