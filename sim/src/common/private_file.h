// Files the simulator writes hold PINs and keys. They go into folders that
// belong to the user and that no one else may write, by names relative to
// the folder opened and checked once (so the path cannot be swapped after
// the check). A file is written aside under a fresh name made with O_EXCL
// (nothing planted under it is followed or overwritten) and renamed into
// place (replacing a link found there instead of writing through it), so
// that a reader (libusb scanning a bus folder, a later run loading state)
// never sees half a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qksim {

class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;

  // Opens (with create: makes, mode 0700, when missing) the folder at path
  // and checks that it is the user's and writable by no one else.
  bool open(const std::string &path, bool create, std::string &error);
  const std::string &path() const { return path_; }
  int fd() const { return fd_; }  // for operations relative to the checked folder

  bool write(const std::string &name, const void *data, size_t size, std::string &error, mode_t mode = 0600);
  // Reads a regular file of the user's, at most max_size bytes. false with
  // an empty error when there is no such file.
  bool read(const std::string &name, std::vector<unsigned char> &out, size_t max_size, std::string &error);

 private:
  int fd_ = -1;
  std::string path_;
};

// A file into the folder of path (which must pass PrivateFolder's check).
bool write_private_file(const std::string &path, const void *data, size_t size, std::string &error,
                        mode_t mode = 0600);
bool write_private_file(const std::string &path, const std::string &text, std::string &error);

}  // namespace qksim
