// Every test program run as root keeps its hands off the machine's own
// installation. Before main, while it has one thread, it takes a mount
// namespace of its own in which /usr/local, /etc and root's home are
// overlays over the machine's: it reads what the machine has, and what it
// (or a program it starts) writes there stays in the overlay and goes with
// the program. In its /usr/local the machine's own NorValis install (the
// program, its folders, launcher, icons, manual and unit) is hidden, so a
// test sees the /usr/local of a machine where the program was never
// installed, whether or not the user installed it; a program it installs
// there (scripts/run, a copy under /usr/local/lib) is its own.
// /etc is one of them whole: the test accounts a test makes (useradd) or
// binds in (a passwd of its own) are its own, and no test's account change
// replaces a file another test has bound over.
// A test program started by one that is apart shares its parent's view.
// GStreamer's plugin registry is kept in the build tree (GST_REGISTRY), not
// in a home that each program would throw away.
#pragma once

#include <string>

namespace testsupport {

// Why the program could not be set apart; empty when it was (and when it
// does not run as root, which cannot write those places anyway).
const std::string& machine_apart_failure();

// The home of a test account `name`, in the machine's /tmp. /tmp is not set
// apart: every test program shares it, each with accounts of its own in its
// own /etc, so two programs' accounts of one name would share a home of
// that name, and one's removal (userdel -r) would take the other's files
// (its X cookie) away. The home carries this program's process ID.
std::string account_home(const std::string& name);

// A uid for a test account, free in this program's /etc and its own among
// the programs': each has its own /etc, so useradd in two of them would hand
// out the same next uid, and the processes of one test's account would pass
// for the other's (usermod refuses an account whose uid runs processes). It
// comes from the process ID, a different one for each call.
unsigned own_account_uid();

}  // namespace testsupport
