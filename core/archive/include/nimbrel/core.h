/*
 * The core's outside surface: nine C functions that exchange JSON texts.
 *
 * Every text passed in is NUL-terminated UTF-8; a null pointer reads as an
 * empty text; arguments are only read during the call. Every text returned is
 * newly allocated, NUL-terminated, owned by the caller and released with
 * RuvelFree exactly once:
 *   success  "{}" when there is no payload, else {"p":<payload>}
 *   failure  {"c":<code>,"e":<message>}, code one of "refused" (the request's
 *            handler refused; the message is its own), "not_running",
 *            "already_running", "failed"
 *
 * Any thread may call any function; RuvelCall may run on many threads at
 * once, each blocked until its own reply.
 */
#ifndef NIMBREL_CORE_H_
#define NIMBREL_CORE_H_

#if defined(__GNUC__)
#define NIMBREL_CORE_API __attribute__((visibility("default")))
#else
#define NIMBREL_CORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the core's worker. An empty worker path runs the worker registered
 * in-process; args is a JSON array of texts (may be empty or null). Returns
 * "{}", or a failure ("already started" when a worker runs already). */
NIMBREL_CORE_API char* RuvelStart(const char* workerPath, const char* args);

/* Sends the named request with its argument (any JSON value) and waits for
 * the reply, with no time limit. */
NIMBREL_CORE_API char* RuvelCall(const char* name, const char* arg);

/* RuvelCall with an empty request name. */
NIMBREL_CORE_API char* RuvelRequest(const char* arg);

/* Waits until a state event newer than the last one returned here arrives,
 * and returns the latest event's payload. Events that arrive while nobody
 * waits collapse into one return carrying the newest payload. Serves one
 * waiting thread. */
NIMBREL_CORE_API char* RuvelWaitForEvent(void);

/* The latest event's payload; "{}" before the first. */
NIMBREL_CORE_API char* RuvelLatest(void);

/* The worker's run state as a JSON text: {"p":"running"}; {"p":"stopped"}
 * when not started. */
NIMBREL_CORE_API char* RuvelState(void);

/* The restart count as a JSON number: {"p":2}; {"p":0} when not started. */
NIMBREL_CORE_API char* RuvelRestarts(void);

/* Stops the worker (waiting at most 5 s); RuvelStart may start it again. */
NIMBREL_CORE_API void RuvelStop(void);

/* Releases a text returned by one of the functions above; null is ignored. */
NIMBREL_CORE_API void RuvelFree(char* text);

#ifdef __cplusplus
}
#endif

#endif /* NIMBREL_CORE_H_ */
