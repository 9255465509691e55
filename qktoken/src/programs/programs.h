// The library's interface for this project's own programs: the PKCS#11
// module and qktool. They link the static library (CMake target
// qktoken_static, whose include directories hold this header); the header is
// not installed, and nothing declared here is exported from libqktoken.so.
//
// What it adds to the public API of qktoken.h:
//  - refresh(): a discovery without the one-second pause that keeps the
//    tokens the process has open and probes only devices that are new;
//    read_device_folder() tells cheaply whether there is anything new;
//  - transactions in which a login never outlives the program that made it,
//    also when that program is killed by SIGKILL or crashes;
//  - a PIN epoch per token, so that after a change of the user PIN made
//    through these functions no process spends an attempt on the old PIN;
//  - close_quietly(): a close without the log-off.
//
// Every function returns a library code as qktoken.h defines them: 0, a token
// code, or a negative errno value. None of them is async-signal-safe: a
// signal handler that calls one while its thread is inside the library waits
// for itself.
#pragma once

#include <cstdint>

#include "qktoken.h"

namespace qk::programs {

// ---------------------------------------------------------------------------
// Discovery

// One device with the tokens' USB identifiers, as refresh() found it.
struct Device {
  // What qk_ListTokens tells of the device: bus and device names, model,
  // state (QK_TOKEN_*) and code, and the facts whose QK_INFO_* bits are set
  // in info.have (the PID of every usable token; its serial number and
  // version when asked for).
  qk_token_info info;
  // A usable token (info.state QK_TOKEN_USABLE): its handle, open, with the
  // calling process registered on it, so that every qk_* function takes it.
  // -1 for a device that cannot be used.
  int handle;
};

// Facts refresh() reads of a usable token besides its PID: one exchange
// each, once per token and process.
inline constexpr unsigned kSerial = QK_INFO_SERIAL;
inline constexpr unsigned kVersion = QK_INFO_VERSION;

// refresh - bring this process's tokens up to the devices present, in one
// scan of the buses and without a pause.
//  - A usable token that an open entry of the process holds keeps its
//    handle, its registrations and any transaction on it. Nothing is sent to
//    it, but the queries for facts asked for and not read before. When the
//    calling process is not registered on the entry (the device layer's
//    QK_Open and RemoveThread leave such entries, and so does qk_OpenToken
//    on a full row), it is added to the registrations of a reported one; if
//    the row has no free entry, the device is reported without a handle,
//    with state QK_TOKEN_NO_ANSWER and code QK_ERR_TOO_MANY_PROCESSES.
//  - A device that no open entry holds is probed: the session key exchange
//    and the PID query (two exchanges under one hold of the lock, no log-off),
//    then the facts asked for. A usable token, of any PID, is entered and
//    left open with the calling process alone registered on it (pick tokens
//    by info.pid). Any other device is closed again and reported with its
//    reason in info.state and info.code; it is probed again at the next
//    refresh, never waited for.
//  - An open entry whose device file is gone (unplugged, or another device
//    under its name) is closed without a frame and its registrations are
//    dropped; no device reports its handle. A later refresh may give that
//    handle to another token (handles are handed out in turn, so as late as
//    possible): stop using a handle once a refresh no longer reports it.
// The first max devices, in bus order, are written to devices; *count
// receives the number of devices, which may be larger (the rest are neither
// opened nor reported). Once the table's 32 entries are in use, a further
// usable token is reported with state QK_TOKEN_NO_ANSWER and code -ENOSPC.
// Other threads' operations go on during the scan and the probes, which hold
// the process lock shared: they wait for a probe only as for any operation,
// for the device lock its exchanges hold (every token's operations in machine
// scope, the probed token's alone with lock_scope = token), and otherwise only
// while entries are added and dropped or the caller is registered again (no
// frame is sent then), which happens only when something changed.
// qk_FindToken and qk_ListTokens still empty the table as they always did.
// Returns 0; 3 for count NULL, max negative, or devices NULL with max above
// 0 (nothing done); -EDEADLK inside an operation or transaction of the
// calling thread (nothing done); the lock's error (-ETIMEDOUT, -EACCES) when
// a probe cannot take it: then nothing new is entered, gone entries are
// dropped all the same and *count is not written.
int refresh(unsigned facts, Device *devices, int max, int *count);

// The device files of the folder that libusb reads, as a value to compare
// with an earlier one: it differs when a device file came, went, or changed
// its mode, owner or access rights (its change time), so that a device that
// could not be used before is worth probing again.
struct DeviceFolder {
  uint64_t digest = 0;  // over every file's bus, name, inode, mode, owner and change time
  uint32_t files = 0;
  int error = 0;        // -errno when no folder could be read (then digest and files are 0)
  friend bool operator==(const DeviceFolder &, const DeviceFolder &) = default;
};

// read_device_folder - the folder as libusb 0.1 finds it: $USB_DEVFS_PATH
// when that folder holds anything, else /dev/bus/usb, else /proc/bus/usb;
// its bus folders (names ending in a digit) and their device files. Reads
// folder entries and file status only: no device is opened, nothing is
// sent, no lock of the library is taken.
DeviceFolder read_device_folder();

// close_quietly - qk_CloseToken without its log-off: the calling process is
// removed from the handle, and once no registration of this process is left
// on it the device is closed without any frame. For a process that has no
// login of its own to end: a login that another program holds goes on.
// Returns 0; 2 when the caller is not registered, or the device was not
// open; -EDEADLK inside an operation or transaction of the calling thread
// (nothing changed).
int close_quietly(int handle);

// ---------------------------------------------------------------------------
// Transactions whose logins never outlive their program
//
// A login belongs to the token: left behind, it serves any process that can
// open the device, without a PIN. So our programs log in only inside these
// transactions, and every token has a login mark outside any process: set
// before the PIN is sent, cleared only once the token answered the reset.
// A transaction holds the token's lock, which the kernel gives back when its
// holder dies, and marks are set and cleared only under it; so a mark found
// set at the start of a transaction belongs to a holder that is gone
// (killed, crashed, or its reset failed), and that transaction logs the
// token off before anything else. A power loss of the host takes the login
// and the marks with it.
//
// The marks are a System V semaphore set of their own (IPC key 0x716B4C4D,
// mode 0666 like the lock, values written without SEM_UNDO so that they
// outlive their writer), one semaphore per possible USB address: bus 1..63
// and device 1..127, so no two tokens present at once share a mark. A token
// plugged in again gets a new device number and a clean mark; a stale mark
// at an address costs its next token one log-off at its first transaction.
// The set is created by the first login; while it is missing no mark is set
// and none is found. Another local user who can write the set can only add
// or take away such log-offs at the start of transactions; between a death
// and the next transaction the login is there whatever the marks say. A set
// that cannot be used (another user made it 0600, or with fewer semaphores)
// makes log_in fail before the PIN is sent.
//
// These functions work in either lock scope of the library (the machine-wide
// semaphore, or one lock per token). A child made by fork is in no
// transaction and owns no mark; marks of its parent's logins stay with the
// parent. Transactions nest per thread like qk_BeginTransaction: pair each
// begin_transaction with an end_transaction on the same handle, innermost
// first. A thread that ends inside one leaves its login to the next
// transaction, as a killed process does.

// begin_transaction - qk_BeginTransaction(handle); then, at the calling
// thread's outermost transaction on this token, when the token's mark is set
// (a holder died between its login and its reset): the token is logged off
// (QK_LogOff with flag 0, wrapped on a QK210) and the mark cleared, before
// anything else.
// Returns 0; qk_BeginTransaction's code (nothing held); the log-off's code
// when it failed (the transaction has been ended again, the mark stays).
int begin_transaction(int handle);

// log_in - inside begin_transaction on this handle: sets the token's mark,
// then verifies the PIN (qk_Verify: pin_kind QK_PIN_USER or QK_PIN_SO, 16
// hexadecimal digits). A refusal (a token code such as a wrong or locked PIN,
// or a refused argument) made no login: the mark is cleared again unless this
// transaction had logged in before. A failed transfer may have reached the
// token: the mark stays until the reset.
// Returns qk_Verify's code; -EPERM outside such a transaction; the mark
// set's error (-EACCES, -EINVAL, -ENOSPC, -EIDRM), or -EINVAL for a device
// whose names are no USB address: then nothing was sent.
int log_in(int handle, unsigned pin_kind, const char *pin_text);

// reset_security_state - qk_ResetSecurityState(handle); once the token
// answered it, the mark is cleared. Returns its code.
int reset_security_state(int handle);

// end_transaction - when this thread's outermost transaction on the token
// logged in and was not reset since: reset_security_state first; then
// qk_EndTransaction. Returns 0; the reset's code when it failed (the
// transaction ends all the same, the mark stays for the next holder);
// qk_EndTransaction's code.
int end_transaction(int handle);

// ---------------------------------------------------------------------------
// PIN epoch
//
// A counter per token that the programs read before they send a cached user
// PIN and bump before they change the user PIN. A process compares the value
// read in the transaction in which it uses the cached PIN with the value read
// when that PIN was verified; a difference means the PIN was changed through
// these functions since, and the cached PIN is not sent. Both happen under
// the token's lock, so once a change was made, no process spends an attempt
// on the old PIN, however many there are.
//
// The counters are a System V semaphore set of their own (IPC key
// 0x716B5045, mode 0666, no SEM_UNDO) of 4096 semaphores, one chosen by the
// token's serial number: no frame is needed to read one. Two serial numbers
// that share a semaphore only make a change of one look like a change of
// both. Covered: changes through these functions on this machine (in this
// IPC namespace), also one that a crash cut short (the bump comes first).
// Not covered: changes by other programs (qkeditor, qk_ChangeUserPIN called
// by anyone else) or on another machine: those cost each process that holds
// the old PIN one attempt, after which it must drop that PIN. The counters
// start at 0 when the set is made, so after the set was removed a stale
// cache whose epoch was 0 could be taken as current once more.

// read_pin_epoch - the epoch of the token with this serial number into
// *epoch (0 while the set does not exist). No frame. Returns 0; 3 for a NULL
// argument; the set's error (-EACCES, -EINVAL): *epoch untouched then.
int read_pin_epoch(const uint8_t serial[8], uint32_t *epoch);

// bump_pin_epoch - inside the transaction, before the change of the user PIN
// is sent (qk_ChangeUserPIN, qk_ResetPIN, QK_SetUserPIN): moves the epoch on
// and writes the new value to *epoch (may be NULL), which the changing
// process keeps with the new PIN. Returns 0; 3 for serial NULL; the set's
// error (then do not send the change).
int bump_pin_epoch(const uint8_t serial[8], uint32_t *epoch);

// set_user_pin - inside a transaction logged in with log_in (user or SO):
// the user PIN becomes pin_text (16 hexadecimal digits), which also refills
// its attempts; bump the epoch first. The application API has no such call
// (qk_ChangeUserPIN needs the old user PIN, qk_ResetPIN sets the default).
// Returns 0; 2 when the caller is not registered on the handle; 3 for a text
// that is not 16 hexadecimal digits (nothing sent); the device's code.
int set_user_pin(int handle, const char *pin_text);

}  // namespace qk::programs
