// The simulator daemon: every token of one instance, the devfs tree that
// shows them, and the requests of all client processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../common/private_file.h"
#include "../common/protocol.h"
#include "devfs_tree.h"
#include "token_model.h"
#include "usb_endpoint.h"

namespace qksim {

struct DaemonConfig {
  std::string devfs;          // usbfs root to create
  std::string staging;        // where device files are made before they appear
  std::vector<TokenSpec> tokens;
  std::string state_dir;      // empty: nothing persists
  usb::Identity identity{0, 0};
};

class Daemon {
 public:
  bool start(const DaemonConfig &config, std::string &error);

  // Serves one request. May wait (slow answers) without holding the lock.
  void handle(const proto::Request &req, const std::vector<uint8_t> &in, proto::Response &resp,
              std::vector<uint8_t> &out);

  bool stopping() const { return stop_.load(); }

 private:
  Token *token_at(int index);
  // The plugged token a transfer on this device file reaches, or null.
  Token *token_by_device(const proto::Request &req, int &index);
  int free_devnum();
  void usb_control(const proto::Request &req, const std::vector<uint8_t> &in, proto::Response &resp,
                   std::vector<uint8_t> &out);
  bool control(const proto::Request &req, Token &t, int index, proto::Response &resp, std::vector<uint8_t> &out);
  void unplug(Token &t);
  bool show(Token &t, std::string &error);  // makes its device file
  void plug(Token &t);
  void power_cycle(Token &t, bool restore_desc);
  void persist(Token &t, int index);

  DaemonConfig config_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Token>> tokens_;
  std::unique_ptr<DevfsTree> devfs_;
  std::unique_ptr<PrivateFolder> state_folder_;  // null: nothing persists
  int next_devnum_ = 0;     // where the search for a free device number starts
  uint64_t seq_ = 0;
  PauseCounts pauses_;
  std::atomic<bool> stop_{false};
};

}  // namespace qksim
