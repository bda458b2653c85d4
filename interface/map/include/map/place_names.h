// Gives a location provider its place names: the app's place search (the
// online service when it answers, else the offline gazetteer).
#pragma once

namespace nimbrel::ui {

class LocationProvider;

void attachPlaceNames(LocationProvider* location);

}  // namespace nimbrel::ui
