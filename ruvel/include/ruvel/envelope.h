// The record that travels on the worker's streams, one per line, and the
// error vocabulary every side of the hosting library shares.
//
//   request        {"id":7,"n":"tasks.get","p":{...}}
//   reply          {"t":"reply","id":7,"p":[...]}
//   failed reply   {"t":"reply","id":7,"e":"that task no longer exists"}
//   state event    {"t":"event","p":{...}}
//
// Keys are written in the order t, id, n, p, e, c, each one left out when its
// field is empty. The payload is raw JSON carried byte for byte; it is never
// interpreted here.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace ruvel {

namespace base = ::nimbrel::base;

struct Envelope {
  std::string Kind;     // "t": empty for a request, "reply", "event", "state", "ctl"
  uint64_t ID = 0;      // "id": the call number
  std::string Name;     // "n": the request name
  std::string Payload;  // "p": one compact JSON value; empty when absent
  std::string Error;    // "e": the error text of a failed reply
  std::string Code;     // "c": the error code (written by the child-process host)
};

// Appends the envelope as one line of compact JSON, without the line feed.
// REQUIRES: Payload is empty or one compact JSON value.
void AppendEnvelope(std::string& out, const Envelope& env);
std::string EncodeEnvelope(const Envelope& env);
// The same line, its line feed included, made in the payload's own buffer:
// a payload of megabytes is shifted in place rather than copied into a new
// line. env.Payload is left empty.
std::string TakeEnvelopeLine(Envelope&& env);

// Reads one line. The line must be a JSON object; keys match their field
// exactly or, failing that, regardless of letter case; a repeated key takes
// its later value; unknown keys are ignored; null leaves a field empty. The
// payload comes back compacted. Errors name the problem and never quote the
// line's bytes.
base::Result<Envelope> ParseEnvelope(std::string_view line);

// Reads a line that a Worker of this process wrote (AppendEnvelope with a
// compact payload), without the check of the whole line that ParseEnvelope
// makes: keys and texts are checked and read as ParseEnvelope reads them,
// but the payload is taken as it stands, unchecked. A line that is not in
// AppendEnvelope's shape is read by ParseEnvelope instead. Safe on any bytes
// (it never reads outside the line), but only sound for lines whose payload
// is known to be valid JSON: never use it for bytes from another process.
base::Result<Envelope> ParseTrustedEnvelope(std::string_view line);

// The request number of a line that could not be read as an envelope (or
// of the beginning of one too long to read), when the line is an object
// whose "id" member (in any letter case), or the members before it, can be
// read: the reader can then answer that request with an error instead of
// leaving its caller waiting. None otherwise.
std::optional<uint64_t> RequestNumber(std::string_view line);

// Fixed errors, compared with Is(), also when wrapped.
const base::Error& ErrNotRunning();      // "ruvel: the worker is not running"
const base::Error& ErrAlreadyRunning();  // "a worker is already running for this application"

// The worker refused a request: the "e" of a reply. The error's text is
// "ruvel: worker refused the request: " followed by Message; find the record
// with err.As<RemoteError>().
struct RemoteError {
  std::string Message;
};
base::Error NewRemoteError(std::string message);

// The error code of err, tested in this order: a RemoteError anywhere in the
// chain gives "refused", then "already_running", "not_running", else "failed".
std::string_view ErrorCode(const base::Error& err);

}  // namespace ruvel
