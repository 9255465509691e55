// The texts of the error codes, as the key editor has always printed them,
// and fixed texts for the negative errno values of failed transfers. Every
// text is a string literal: no allocation, nothing to lock.

#include <errno.h>

#include <array>

#include "qktoken.h"

namespace {

struct CodeText {
  int code;
  const char *text;
};

// Codes with a text of their own; every other non-negative code is told by
// its bits 4 to 7.
constexpr std::array<CodeText, 7> kCodeTexts{{
    {QK_OK, "OK"},
    {QK_ERR_ACCESS_DENIED, "Err: access denied, have not enough right!"},
    {QK_ERR_NOT_OPEN, "Err: have not open the device"},
    {QK_ERR_INVALID_PARAMETER, "Err: invalid parameter!"},
    {QK_ERR_PID_NOT_SET, "Err: have not set PID!"},
    {QK_ERR_OPEN_FAILED, "Err: open the device fail!"},
    {QK_ERR_PIN_LOCKED, "Err: PIN  have been locked!"},
}};
constexpr unsigned kPinWrongBits = 0xF0;
constexpr const char *kPinWrongText = "Err: PIN is wrong!";
constexpr const char *kUnknownText = "Err: unknown error occured!";

// The errno values that libusb, the poll bound, the semaphore sets and the
// transactions hand back, each with its name.
#define QK_ERRNO_TEXT(name, what) {-(name), "Err: " what " (" #name ")"}
constexpr CodeText kErrnoTexts[] = {
    // usbfs refuses every request on a descriptor opened without write
    // access; qk_EndTransaction without a transaction gives it too.
    QK_ERRNO_TEXT(EPERM, "not permitted: no write access to the device, or no transaction to end"),
    QK_ERRNO_TEXT(ENOENT, "device file not found"),
    QK_ERRNO_TEXT(EINTR, "transfer interrupted"),
    QK_ERRNO_TEXT(EIO, "input/output error on the device, or an answer shorter than 64 bytes"),
    QK_ERRNO_TEXT(ENXIO, "device gone"),
    QK_ERRNO_TEXT(E2BIG, "transfer too large"),
    QK_ERRNO_TEXT(EAGAIN, "device temporarily unavailable"),
    QK_ERRNO_TEXT(ENOMEM, "out of memory"),
    QK_ERRNO_TEXT(EACCES, "access refused"),
    QK_ERRNO_TEXT(EFAULT, "bad buffer address"),
    QK_ERRNO_TEXT(EBUSY, "device busy"),
    QK_ERRNO_TEXT(ENODEV, "device gone"),
    QK_ERRNO_TEXT(EINVAL, "invalid transfer, or a semaphore set of another shape"),
    QK_ERRNO_TEXT(ENOSPC, "no room: the system's semaphore sets, or the 32 entries of the device table"),
    QK_ERRNO_TEXT(EPIPE, "transfer stalled by the device"),
    QK_ERRNO_TEXT(ERANGE, "value out of range"),
    QK_ERRNO_TEXT(EDEADLK, "not allowed inside a transaction of this thread, which it would wait for"),
    QK_ERRNO_TEXT(EIDRM, "semaphore set removed"),
    QK_ERRNO_TEXT(EPROTO, "USB protocol error"),
    QK_ERRNO_TEXT(EOVERFLOW, "answer too long"),
    QK_ERRNO_TEXT(EILSEQ, "USB protocol error"),
    QK_ERRNO_TEXT(ESHUTDOWN, "device gone"),
    QK_ERRNO_TEXT(ETIMEDOUT, "timed out waiting for the token"),
};
#undef QK_ERRNO_TEXT
constexpr const char *kOtherErrnoText = "Err: system error (unnamed errno value)";

const char *find(const CodeText *begin, const CodeText *end, int code) {
  for (const CodeText *entry = begin; entry != end; ++entry) {
    if (entry->code == code) return entry->text;
  }
  return nullptr;
}

}  // namespace

extern "C" QK_EXPORT const char *qk_ErrorText(int code) {
  if (code < 0) {
    const char *text = find(std::begin(kErrnoTexts), std::end(kErrnoTexts), code);
    return text != nullptr ? text : kOtherErrnoText;
  }
  if (const char *text = find(kCodeTexts.begin(), kCodeTexts.end(), code)) return text;
  return (static_cast<unsigned>(code) & kPinWrongBits) != 0 ? kPinWrongText : kUnknownText;
}
