// Files the simulator writes hold PINs and keys: mode 0600 (or a narrower
// one), written aside under a fresh dot name and renamed into place, so that
// a reader (libusb scanning a bus folder, a later run loading state) never
// sees half a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qksim {

bool write_private_file(const std::string &path, const void *data, size_t size, std::string &error,
                        mode_t mode = 0600);
bool write_private_file(const std::string &path, const std::string &text, std::string &error);

}  // namespace qksim
