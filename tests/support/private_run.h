// A test program registered with norvalis_test(... PRIVATE_RUN) runs apart
// from the machine and from any other test run on it. Before main, while it
// has one thread, it takes
//  - a mount namespace of its own with an empty /run: the host servers it
//    starts keep their channels (/run/<App>-0, /run/<App>-service) where no
//    other host server has its own;
//  - an empty /tmp/.X11-unix: the X servers it starts have their sockets
//    to themselves, whatever display number another test's server took;
//  - a home of its own in that /run (HOME, no XDG_CONFIG_HOME): the settings
//    it and its host servers write are nobody else's;
//  - a network namespace of its own holding loopback and interfaces with the
//    hardware address PrivateNetwork::kMac: the device ID exists and is the
//    same on every machine, loopback-only ones included, and the ports its
//    servers take are free of every other program's.
// Every process it starts inherits all three; a test program it starts
// (one with PRIVATE_RUN too) stays in them.
#pragma once

#include <string>

namespace testsupport {

// Why the program could not be set apart; empty when it was.
const std::string& private_run_failure();

// Present in a /run that a test program made for itself (so a fixture that
// wants a private /run does not hide it behind another one).
inline constexpr const char* kPrivateRunMarker = "/run/.norvalis-test-run";

}  // namespace testsupport
