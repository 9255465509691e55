// The folder of one simulator instance under $TMPDIR (or /tmp): the tokens
// file, the usbfs tree, the daemon's socket and its process record. It holds
// PINs and keys, so it goes with the daemon: the daemon removes it when it
// ends, and a new instance removes the folders of daemons that provably
// ended without doing so (killed).
#pragma once

#include <string>

namespace qksim::instance {

constexpr char kTokensFile[] = "tokens.conf";
constexpr char kDevfs[] = "devfs";
constexpr char kDevfsStaging[] = "devfs-staging";  // device files before they appear in devfs
constexpr char kSocket[] = "qksimd.sock";
constexpr char kDaemonRecord[] = "qksimd.pid";

// Removes stale instance folders of the user, then makes a fresh one (0700).
bool make_root(std::string &root, std::string &error);

// Written by the daemon once it serves: which process it is, told apart
// from a later one that gets the same number.
bool record_daemon(const std::string &root, std::string &error);

// Removes an instance folder and everything in it (links are not followed).
void remove(const std::string &root);

}  // namespace qksim::instance
