// events.h -- the events stream: changes of watched spectra, and a heartbeat.
#ifndef VORNSERVE_EVENTS_H
#define VORNSERVE_EVENTS_H

#include "serve/internal.h"

#include <microhttpd.h>

namespace vornserve {

// Starts the watcher (changes) and the ticker (heartbeats, closed connections).
void startEvents(const Site& site);
// Ends every events connection and both threads.
void stopEvents();

// Answers an events request whose parameters the routes accepted: the stream, or why not.
MHD_Result openEvents(const Site& site, MHD_Connection* connection,
                      const std::vector<std::string>& names, const std::string& peer,
                      const std::function<MHD_Result(Reply&&)>& refuse);

} // namespace vornserve

#endif
