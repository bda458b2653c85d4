// The published application state: the one record through which the core
// tells the interface everything that is not the answer to a request. It
// lives in the worker's state holder; every change is one Do of the holder,
// and the worker's publisher sends the record whenever its JSON changed.
#pragma once

#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "records.h"
#include "ruvel/worker.h"
#include "settings/settings.h"
#include "syncer/syncer.h"

namespace nimbrel::app {

// Keys in this order; "dataAccount" and "notice" are left out when empty,
// every other key is always written.
struct State {
  bool Ready = false;
  int64_t Revision = 0;         // +1 at every change of stored data or settings
  auth::State Auth;
  syncer::Status Sync;
  int64_t Pending = 0;          // rows waiting to be sent
  int64_t Problems = 0;         // rows listed as sync problems
  settings::Settings Settings;  // complete
  bool Demo = false;
  std::string DataAccount;      // the account the local data belongs to
  bool Wiping = false;
  std::string Notice;           // the latest background problem
  int64_t NoticeID = 0;         // +1 at every notice
};

using AppState = ruvel::State<State>;

// The initial value: the default settings, everything else zero.
State InitialState();

}  // namespace nimbrel::app

namespace nimbrel::app::wire {
NIMBREL_DESCRIBE(State, F<&State::Ready>("ready"), F<&State::Revision>("revision"), F<&State::Auth>("auth"),
                 F<&State::Sync>("sync"), F<&State::Pending>("pending"), F<&State::Problems>("problems"),
                 F<&State::Settings>("settings"), F<&State::Demo>("demo"),
                 F<&State::DataAccount>("dataAccount", kOmitEmpty), F<&State::Wiping>("wiping"),
                 F<&State::Notice>("notice", kOmitEmpty), F<&State::NoticeID>("noticeID"));
}  // namespace nimbrel::app::wire
