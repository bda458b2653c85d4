// Making a calendar event where the user asked for one: a task of type
// "VEVENT" named "New Event", either all day on a date's day or for an hour
// from a moment.
//
// The event goes where new calendar tasks go ("placement" for the calendar,
// else the settings' defaults), with the user's position when the settings
// attach one and a fix is less than an hour old. An all-day event on a day
// is stored as that day's date at 00:00 UTC up to the next day's (an
// exclusive end), whatever the user's zone; a timed one from the moment to
// an hour later. The new event becomes the window's whole selection and the
// inspector opens on it; the "task.add" step can be undone. A failure shows
// its message and leaves the selection as it was.
//
// Main thread only.
#pragma once

#include <functional>

#include "calendarkit/user_calendar.h"
#include "records/dates.h"
#include "records/replies.h"

namespace nimbrel::ui {

class WindowModel;

// The fields of a new event at date (see above); calendar is the user's.
TaskFields newEventFields(Date date, bool allDay, const UserCalendar& calendar);

// Adds the event with the model's core and undo stack; done (when given)
// runs after the reply, whatever it was.
void createEvent(WindowModel* model, Date date, bool allDay, const UserCalendar& calendar,
                 std::function<void()> done = {});

}  // namespace nimbrel::ui
