/*
 * qktoken.h - host library for the QK10 and QK210 USB security tokens.
 *
 * Applications find tokens by their 4-byte product identifier (PID), open
 * them, log in with a PIN and use the token's services through plain
 * functions that return an error code (QK_OK, 0, on success). The header
 * compiles as C and as C++.
 *
 * Two layers are exported:
 *  - the Application API (qk_* functions): checks that the calling process
 *    opened the handle, checks its arguments, converts hexadecimal texts and
 *    splits long transfers. This is what applications normally use.
 *  - the device layer (QK_* functions and helpers): one function per token
 *    command, for callers that need the frames themselves.
 *
 * Output buffers are written only on success, except where a function says
 * otherwise (in-place and chunked operations). The library prints nothing,
 * writes no file and starts no thread; the one machine-wide object it makes
 * is the System V semaphore set with IPC key 210 that serialises every
 * exchange with a token.
 *
 * Settings: the transport key of the QK210 channel, the default user PIN,
 * the bound of the wait for the semaphore and the scope of the lock are read
 * once, before the first discovery, from the file named by the environment
 * variable QKTOKEN_CONF, else from <sysconfdir>/qktoken.conf (see
 * qk_GetSettingsStatus).
 *
 * fork(): the library never makes fork wait. A child does not inherit the
 * parent's open tokens: they are dropped in the child without any frame,
 * and the device files are close-on-exec. The child opens tokens itself.
 */
#ifndef QKTOKEN_H
#define QKTOKEN_H

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QK_EXPORT __attribute__((visibility("default")))
#else
#define QK_EXPORT
#endif

/* ------------------------------------------------------------------------
 * Error codes. Every operation returns one of these; a failed USB transfer
 * is passed on as a negative errno value (e.g. -ENODEV, -ETIMEDOUT, -EIO),
 * and so is a semaphore that cannot be taken: -ETIMEDOUT when it was not
 * free within the lock_timeout setting (60 s unless set), -EACCES when the
 * set with key 210 may not be used by this user. Transactions add -EDEADLK
 * and -EPERM (see qk_BeginTransaction).
 * ------------------------------------------------------------------------ */
#define QK_OK                       0   /* success (token status 0x8C) */
#define QK_ERR_ACCESS_DENIED        1   /* security state too low (status 0xF4, 0xFB) */
#define QK_ERR_NOT_OPEN             2   /* handle not open for this process */
#define QK_ERR_INVALID_PARAMETER    3   /* bad argument, or not the token asked for */
#define QK_ERR_PID_NOT_SET          4   /* the token has no PID (status 0xF3) */
#define QK_ERR_OPEN_FAILED          5   /* device cannot be opened, or bad handle/index */
#define QK_ERR_DEVICE_F5            6   /* token status 0xF5 */
#define QK_ERR_UNKNOWN_STATUS       7   /* a status byte without a mapping of its own */
#define QK_ERR_DEVICE_F1            16  /* token status 0xF1 */
#define QK_ERR_DEVICE_F0            17  /* token status 0xF0 */
#define QK_ERR_DEVICE_EF            18  /* token status 0xEF */
#define QK_ERR_DEVICE_EE            19  /* token status 0xEE */
#define QK_ERR_DEVICE_EB            20  /* token status 0xEB */
#define QK_ERR_DATA_LENGTH          21  /* data length does not suit the operation */
#define QK_ERR_DEVICE_EA            23  /* token status 0xEA */
#define QK_ERR_NOT_SUPPORTED        24  /* request not supported (status 0xFE) */
#define QK_ERR_DEVICE_ED            25  /* token status 0xED */
#define QK_ERR_KEY_INDEX_TOO_LARGE  26  /* key index above 8 */
#define QK_ERR_KEY_INDEX_ZERO       27  /* key index 0 */
#define QK_ERR_TOO_MANY_PROCESSES   28  /* 100 processes already registered on the handle */
#define QK_ERR_PIN_LOCKED           0xF0 /* PIN locked (status 0xF6, 0xF7, or 0xF2 with 0 left) */
/* Wrong PIN: 0xF0 + n, n = 1..15 attempts left (status 0xF2). */
#define QK_ERR_PIN_WRONG(n)         (0xF0 + (n))
#define QK_IS_PIN_WRONG(code)       ((code) > 0xF0 && (code) <= 0xFF)
#define QK_PIN_ATTEMPTS_LEFT(code)  ((code) & 0x0F)
/* A failed transfer whose device is gone (unplugged, or its port or bus shut
 * down): -ENODEV, -ENXIO or -ESHUTDOWN. The handle stays dead: find and open
 * the token again once it is back. */
#define QK_IS_DEVICE_GONE(code)     ((code) == -ENODEV || (code) == -ENXIO || (code) == -ESHUTDOWN)

/* Key types of the key slots. */
#define QK_KEY_HMAC_MD5  0  /* 32-byte HMAC-MD5 key */
#define QK_KEY_TDES      1  /* 16-byte two-key triple-DES key */

/* PIN kinds. */
#define QK_PIN_USER  0
#define QK_PIN_SO    1

/* Sizes. */
#define QK_MAX_TOKENS        32    /* entries of the device table; handles 0..31 */
#define QK_MAX_PROCESSES     100   /* processes registered per handle */
#define QK_FRAME_SIZE        64    /* one command or response frame */
#define QK_DATA_AREA_SIZE    6144  /* bytes of the token's data area */
#define QK_RSA_BLOCK_SIZE    128   /* RSA-1024 number */
#define QK_RSA_RECORD_SIZE   360   /* key pair record of QK_GenRSAKey */

/* ------------------------------------------------------------------------
 * Exported objects
 *
 * For callers to read. The library never reads them and keeps its own state:
 * a program that defines objects of these names for itself does not change
 * what the library does. bInit, semid and g_dwThreadId are written after
 * every change of that state, where the names resolve (also into a
 * program's copy of them), but only when the object there has the size
 * declared here.
 * ------------------------------------------------------------------------ */

/* QK_VendorID, QK_ProductID - USB vendor and product identifiers of the
 * tokens served (build options QK_VENDOR_ID, QK_PRODUCT_ID). */
QK_EXPORT extern const unsigned short QK_VendorID;
QK_EXPORT extern const unsigned short QK_ProductID;

/* lock, unlock - semaphore operations of every exchange: take (-1, SEM_UNDO)
 * and give back (+1, IPC_NOWAIT | SEM_UNDO) semaphore 0 of the set with IPC
 * key 210. */
QK_EXPORT extern struct sembuf lock;
QK_EXPORT extern struct sembuf unlock;

/* g_dwThreadId - the process registry of this process: row h (h = 0..31)
 * holds the identifiers of the processes registered on handle h; entry i of
 * row h is element h * MAX_THREAD + i; 0 is free. Cleared by every
 * qk_FindToken. */
QK_EXPORT extern uint32_t g_dwThreadId[QK_MAX_TOKENS * QK_MAX_PROCESSES];
/* MAX_THREAD - entries per registry row: 100. */
QK_EXPORT extern const int MAX_THREAD;
/* bInit - 1 once this process has set the semaphore up (its first
 * qk_FindToken); never reset. */
QK_EXPORT extern int bInit;
/* semid - identifier of the semaphore set found or created by that set-up;
 * -1 before it and when the set could be neither found nor created. */
QK_EXPORT extern int semid;

/* ------------------------------------------------------------------------
 * Settings
 * ------------------------------------------------------------------------ */

/* Results of qk_GetSettingsStatus. */
#define QK_SETTINGS_LOADED           0  /* file read and accepted */
#define QK_SETTINGS_NOT_FOUND        1  /* no settings file */
#define QK_SETTINGS_BAD_PERMISSIONS  2  /* writable by group/others, or foreign owner */
#define QK_SETTINGS_BAD_LINE         3  /* a line that is not a valid setting */
#define QK_SETTINGS_UNREADABLE       4  /* the file exists but cannot be read, or is no regular file */
#define QK_SETTINGS_TOO_LARGE        5  /* the file is larger than 8192 bytes */

/* Bits of *present. */
#define QK_SETTING_TRANSPORT_KEY     0x1
#define QK_SETTING_DEFAULT_USER_PIN  0x2
#define QK_SETTING_LOCK_TIMEOUT      0x4
#define QK_SETTING_LOCK_SCOPE        0x8
/* Not a value: the file was read although others may read it (mode o+r);
 * whoever can read it has the keys. */
#define QK_SETTINGS_READABLE_BY_OTHERS 0x100
/* Not a value: the scope in effect is lock_scope = token (each token locked
 * on its own); without this bit it is machine. */
#define QK_SETTINGS_LOCK_SCOPE_TOKEN   0x200

/*
 * qk_GetSettingsStatus - tell whether the library's settings were loaded.
 *
 * Loads the settings if that has not happened yet (it happens once per
 * process). Returns one of QK_SETTINGS_*. When the result is
 * QK_SETTINGS_BAD_LINE and line is not NULL, *line receives the number
 * (1-based) of the offending line, else 0. When present is not NULL,
 * *present receives the QK_SETTING_* bits of the values that are set,
 * QK_SETTINGS_READABLE_BY_OTHERS when others may read the file, and
 * QK_SETTINGS_LOCK_SCOPE_TOKEN when the lock scope in effect is token. No
 * secret value is ever revealed. The file is one regular file of at most 8192 bytes in
 * UTF-8 (a byte-order mark is allowed); anything else (a FIFO, a device) is
 * refused without being read. Without a transport key, QK210 tokens are not
 * found; without a default user PIN, qk_ResetPIN fails with
 * QK_ERR_INVALID_PARAMETER; without lock_timeout (whole seconds, 1 to 3600)
 * a wait for the semaphore gives up with -ETIMEDOUT after 60 seconds.
 * lock_scope = machine (the default) takes the machine-wide semaphore (IPC
 * key 210, which every program speaking this protocol shares) for every
 * operation, whatever token it addresses; lock_scope = token locks each
 * token on its own, so that operations on different tokens run at the same
 * time. Token scope is safe only where every program on the machine that
 * uses the tokens uses this library with lock_scope = token: a program that
 * takes only key 210 (or this library in machine scope) is not kept apart
 * from it. The token locks are semaphores of one System V set (IPC key
 * 0x716B544B, one per USB address, mode 0666, taken with SEM_UNDO): the
 * same bounded wait, -ETIMEDOUT and -EACCES, release on process death,
 * transactions and fork behaviour as key 210. A transaction holds the lock of
 * the token of its handle; an operation on another token inside it takes that
 * token's lock too (two processes doing so crosswise wait for each other
 * until lock_timeout).
 */
QK_EXPORT int qk_GetSettingsStatus(int *line, unsigned int *present);

/* ------------------------------------------------------------------------
 * Error texts and the list of devices
 * ------------------------------------------------------------------------ */

/*
 * qk_ErrorText - a text for an error code, as the key editor prints it:
 * "Err: access denied, have not enough right!" (1), "Err: have not open the
 * device" (2), "Err: invalid parameter!" (3), "Err: have not set PID!" (4),
 * "Err: open the device fail!" (5), "Err: PIN  have been locked!" (0xF0);
 * any other non-negative code is told by its bits 4 to 7 only: "Err: PIN is
 * wrong!" when one of them is set (so also for codes 16 to 28), else
 * "Err: unknown error occured!". 0 gives "OK". A negative code (a failed
 * transfer, -errno) gives a fixed text that ends with the errno name in
 * parentheses, e.g. "Err: device gone (ENODEV)"; one text serves the values
 * without a name of their own. Never NULL; the texts are static (not to be
 * freed), so the function is thread-safe and allocates nothing.
 */
QK_EXPORT const char *qk_ErrorText(int code);

/* Models of struct qk_token_info. */
#define QK_MODEL_UNKNOWN  0  /* the device could not be asked */
#define QK_MODEL_QK10     1
#define QK_MODEL_QK210    2

/* States of struct qk_token_info: whether the device can be used, else why
 * not. */
#define QK_TOKEN_USABLE             0  /* answered its PID: qk_FindToken finds it by that PID */
#define QK_TOKEN_NO_ACCESS          1  /* the device file cannot be opened for writing */
#define QK_TOKEN_NO_TRANSPORT_KEY   2  /* a QK210, and the settings hold no transport key */
#define QK_TOKEN_KEY_MISMATCH       3  /* a QK210 that cannot decode our frames: the key
                                          exchange failed or the transport key differs */
#define QK_TOKEN_NO_ANSWER          4  /* a transfer failed (code: -errno) */
#define QK_TOKEN_NO_PRODUCT_STRING  5  /* no product string: not taken for a token */
#define QK_TOKEN_PID_REFUSED        6  /* a QK10 refused the PID query (code: its status) */

/* Bits of struct qk_token_info's have: the fields that hold a value. */
#define QK_INFO_PID      0x1
#define QK_INFO_SERIAL   0x2
#define QK_INFO_VERSION  0x4

/* sizeof(struct qk_token_info); fields are only ever added in reserved. */
#define QK_TOKEN_INFO_SIZE  128

/*
 * struct qk_token_info - one device of qk_ListTokens. Fixed-size fields
 * only; its size is QK_TOKEN_INFO_SIZE on every platform. bus and device
 * are libusb's names of the bus folder and of the device file in it (the
 * device file is <usbfs root>/bus/device, e.g. /dev/bus/usb/001/004).
 * code is the result of the step that failed: a negative errno value or a
 * token code, explained by qk_ErrorText; 0 for a usable token, a device
 * without a product string, and a QK210 whose PID answer does not decode
 * (the bytes around the PID are not zero once unwrapped). pid,
 * serial and version are zero unless their QK_INFO_* bit is set in have.
 */
struct qk_token_info {
  char bus[32];                 /* NUL-terminated */
  char device[32];              /* NUL-terminated */
  int32_t model;                /* QK_MODEL_* */
  int32_t state;                /* QK_TOKEN_* */
  int32_t code;
  uint32_t have;                /* QK_INFO_* */
  unsigned char pid[4];         /* PID as the token answered it */
  unsigned char serial[8];      /* hardware serial number */
  uint16_t version;             /* version of the token's system */
  unsigned char reserved[34];   /* zero */
};

/*
 * qk_ListTokens - every device with the tokens' USB identifiers
 * (QK_VendorID, QK_ProductID), whatever its PID, in bus order, and what
 * each is: the first max of them are written to list, and *count receives
 * their number, which may be larger than max (the rest are not opened).
 * Each device is opened for a moment and probed as discovery does (session
 * key exchange, PID query); a usable token, or a QK10 that refuses the PID
 * query, is also asked its serial number and version.
 * It runs a discovery: like qk_FindToken it drops every registration of the
 * process and logs off and closes every token the process has open (the
 * first call also sets the semaphore up). Afterwards the device table is
 * empty: qk_OpenToken answers QK_ERR_OPEN_FAILED until the next
 * qk_FindToken. Takes about one second (the two scans of discovery).
 * Checks: count NULL, max negative, list NULL with max above 0: 3, nothing
 * changed. Returns 0, also when no device is found; -EDEADLK inside a
 * transaction of the calling thread (nothing changed); the semaphore's
 * negative error when it cannot be taken (the list stops there, *count is
 * not written).
 */
QK_EXPORT int qk_ListTokens(struct qk_token_info *list, int max, int *count);

/* ------------------------------------------------------------------------
 * Application API
 *
 * Every function that takes a handle first checks that the calling process
 * (getpid) opened it with qk_OpenToken and returns QK_ERR_NOT_OPEN (2) when
 * it did not, or when the handle is outside 0..31, without any exchange with
 * the token. Then the arguments are checked in the order given below; the
 * first failing check decides the result, before any exchange and before
 * any output is written. Device results (token statuses, negative transfer
 * errors) are passed back unchanged. Outputs are written only on success,
 * unless a function says otherwise.
 *
 * A PID text is exactly 8 hexadecimal digits (0-9, A-F, a-f; upper and lower
 * case give the same value), first digit pair = PID byte 0. A PIN text is 16
 * hexadecimal digits giving the 8 PIN bytes in the same way.
 * ------------------------------------------------------------------------ */

/*
 * qk_FindToken - find the tokens whose PID is pidText.
 * Checks: pidText NULL or not 8 characters long, a character that is not a
 * hexadecimal digit, count NULL: 3 (nothing changes).
 * Then (the first call of the process sets up the semaphore set) every
 * registration of the process is dropped, every token it had open is logged
 * off and closed, and the devices are scanned (about one second).
 * count receives the number of tokens entered; their handles are 0..count-1,
 * opened with qk_OpenToken(.., 1..count).
 * Returns 0 when a token was entered (a device that cannot be used, such as
 * one without write access or one pulled out during the walk, does not hide
 * the others), and also when none was but the last PID query succeeded; 3
 * when none was entered and the last probe failed (or no device was found);
 * the semaphore's -ETIMEDOUT or -EACCES when a probe cannot take it (the walk
 * stops there).
 */
QK_EXPORT int qk_FindToken(const char *pidText, int *count);

/*
 * qk_OpenToken - open the index-th token (1-based) of the last discovery and
 * register the calling process on it.
 * Checks, in order: handle NULL, pidText NULL, pidText not 8 characters
 * long, index 0 or negative, a character of pidText that is not a
 * hexadecimal digit: 3.
 * Returns 0 with *handle = index - 1; 5 (QK_ERR_OPEN_FAILED) for an index
 * beyond the tokens found (*handle untouched) or a device that cannot be
 * opened (*handle = -1); 3 when the token's PID cannot be read or differs
 * (*handle untouched); 28 (QK_ERR_TOO_MANY_PROCESSES) when 100 processes are
 * registered already (the device is open, the caller is not registered).
 */
QK_EXPORT int qk_OpenToken(int *handle, const char *pidText, int index);

/*
 * qk_CloseToken - remove the calling process from the handle. The token is
 * logged off and closed only when no process is left registered on it in
 * this process's registry (a child made by fork still sees its parent's
 * registration, so its close leaves the device open).
 * Returns 2 when the caller is not registered; 0 when others remain;
 * otherwise the close's result (0, or 2 when the device was not open).
 */
QK_EXPORT int qk_CloseToken(int handle);

/*
 * qk_Verify - log in with a PIN of kind pinKind (QK_PIN_USER 0, QK_PIN_SO 1).
 * Checks: pinText NULL, pinKind above 1, any of the first 16 characters not
 * a hexadecimal digit (a shorter text fails at its zero): 3. Characters
 * after the 16th are ignored.
 * Returns 0; QK_ERR_PIN_WRONG(n) (0xF0 + n, n attempts left);
 * QK_ERR_PIN_LOCKED (0xF0); another device code.
 */
QK_EXPORT int qk_Verify(int handle, unsigned int pinKind, const char *pinText);

/*
 * qk_ResetPIN - verify the SO PIN and set the user PIN to the default user
 * PIN of the library settings.
 * Checks: soPinText NULL or not exactly 16 characters, a character that is
 * not a hexadecimal digit, no default user PIN configured: 3.
 * Returns 0; the verification's code (then the user PIN is unchanged); the
 * code of setting the user PIN.
 */
QK_EXPORT int qk_ResetPIN(int handle, const char *soPinText);

/*
 * qk_ChangeUserPIN - verify the old user PIN, then set the new one.
 * Checks, in order: oldPinText NULL, newPinText NULL, old text not exactly
 * 16 characters, new text not exactly 16 characters, then for positions
 * 0..15 the old and then the new character must be hexadecimal digits: 3.
 * Returns 0; the verification's code (then nothing is set); the code of
 * setting the user PIN.
 */
QK_EXPORT int qk_ChangeUserPIN(int handle, const char *oldPinText, const char *newPinText);

/* qk_ResetSecurityState - end the login on the token (log-off with flag 0,
 * wrapped on a QK210 like every other frame). Returns 0 or the device code. */
QK_EXPORT int qk_ResetSecurityState(int handle);

/* qk_LogOff - end the login (log-off with flag 1). On a QK210 this log-off
 * frame is the one that travels in the clear; every later frame travels
 * wrapped as before. Returns 0 or the device code. */
QK_EXPORT int qk_LogOff(int handle);

/* ------------------------------------------------------------------------
 * Application API: transactions
 *
 * The token keeps the state of an operation between its frames. Every
 * operation made of several exchanges (RSA key generation, loading and the
 * RSA operations, 3DES on more than 56 bytes, qk_Read and qk_Write of more
 * than 60 bytes, qk_ResetPIN, qk_ChangeUserPIN, qk_RSASetKey, the extended
 * serial number) therefore holds the machine-wide semaphore from its first
 * frame to its last: no frame of another thread or process comes in
 * between. A transaction does the same for several operations chosen by the
 * caller.
 * ------------------------------------------------------------------------ */

/*
 * qk_BeginTransaction - start a transaction of the calling thread: until the
 * matching qk_EndTransaction, this thread's operations (on any handle) reach
 * the tokens with no frame of another thread or process in between, e.g. a
 * PIN verification, a signature and a security state reset. Meanwhile every
 * other thread and process that uses a token on this machine waits (the
 * semaphore is machine-wide; a wait longer than the lock_timeout setting
 * gives up with -ETIMEDOUT), so keep transactions short. With the setting
 * lock_scope = token only the users of the transaction's token wait (see
 * qk_GetSettingsStatus).
 * Transactions nest per thread: each qk_BeginTransaction needs its
 * qk_EndTransaction, and the outermost gives the semaphore back. Inside a
 * transaction, qk_FindToken, qk_OpenToken and qk_CloseToken (and QK_Find,
 * QK_Open, QK_CloseHandle, AddThread) are refused with -EDEADLK, and
 * CloseAllDevice and RemoveThread change nothing: they wait for every
 * operation of the process to end, this thread's transaction included. A
 * thread that ends inside a transaction ends it; a process that dies inside
 * one gives the semaphore back (SEM_UNDO); a child made by fork is in no
 * transaction.
 * Returns 0; 2 when the calling process has not opened the handle or the
 * token is not open; a negative errno value when the semaphore cannot be
 * taken (nothing is held then).
 * Neither transaction call is async-signal-safe, nor is any other function
 * here: a signal handler that calls qk_BeginTransaction (or any operation)
 * while its own thread is inside the library waits for that thread, that is
 * for itself, until the lock_timeout gives up.
 */
QK_EXPORT int qk_BeginTransaction(int handle);

/*
 * qk_EndTransaction - end the innermost transaction of the calling thread.
 * Returns 0; 2 when the calling process has not opened the handle (nothing
 * ends); -EPERM when the thread is in no transaction (qk_ErrorText says
 * so; the same code means no write access when a transfer gives it).
 */
QK_EXPORT int qk_EndTransaction(int handle);

/* ------------------------------------------------------------------------
 * Application API: data area, settings, keys, services
 * ------------------------------------------------------------------------ */

/*
 * qk_Read, qk_Write - move length bytes between buffer/data and the token's
 * data area (6144 bytes) at offset, one exchange per 60 bytes (a length of 0
 * makes none).
 * Checks, in order: offset + length above 6144 or length negative, buffer
 * (data) NULL: 3, no exchange.
 * Returns 0, or the code of the first failing chunk; the chunks before it
 * have been read into buffer / written to the token.
 */
QK_EXPORT int qk_Read(int handle, unsigned short offset, int length, unsigned char *buffer);
QK_EXPORT int qk_Write(int handle, unsigned short offset, int length, const unsigned char *data);

/*
 * qk_SetupToken - set the token's PIN retry counts (the two 4-bit halves of
 * one setting byte) and its flag.
 * Checks, in order: reserved not 0, countHigh or countLow above 15, flag
 * above 1: 3. Returns 0 or the device code.
 */
QK_EXPORT int qk_SetupToken(int handle, unsigned char countHigh, unsigned char countLow,
                            unsigned char flag, unsigned char reserved);

/*
 * qk_SetKeyEx - store a key in slot keyIndex. A key of type QK_KEY_HMAC_MD5
 * (0) is 32 raw bytes, one of any other type (QK_KEY_TDES) 16; key must
 * hold that many bytes, whatever its length up to its first zero byte.
 * Checks, in order: key NULL, length of key up to its first zero byte above
 * 32, keyIndex outside 1..8: 3. The type is not checked.
 * Returns 0 or the device code.
 */
QK_EXPORT int qk_SetKeyEx(int handle, int keyType, int keyIndex, const char *key);

/* qk_SetKey - qk_SetKeyEx(handle, QK_KEY_HMAC_MD5, keyIndex, key). */
QK_EXPORT int qk_SetKey(int handle, int keyIndex, const char *key);

/* qk_GetSessionKey - kept for older programs: reads no argument (and makes
 * no registration check), does nothing and returns 0. The session key never
 * leaves the library. */
QK_EXPORT int qk_GetSessionKey(int handle);

/* qk_GenRandom - 16 random bytes from the token into random.
 * Checks: random NULL: 3. Returns 0 or the device code (random untouched). */
QK_EXPORT int qk_GenRandom(int handle, unsigned char random[16]);

/* qk_GetSN - the token's 8-byte hardware serial number into serial.
 * Checks: serial NULL: 3. Returns 0 or the device code (serial untouched). */
QK_EXPORT int qk_GetSN(int handle, unsigned char serial[8]);

/* qk_TurnOnLED, qk_TurnOffLED - switch the token's LED on or off.
 * Return 0 or the device code. */
QK_EXPORT int qk_TurnOnLED(int handle);
QK_EXPORT int qk_TurnOffLED(int handle);

/*
 * qk_HMAC_MD5 - the token computes HMAC-MD5 over the first length bytes of
 * message with the HMAC-MD5 key of slot keyIndex; digest receives 16 bytes.
 * Checks, in order: keyIndex outside 1..8, message NULL, length of message
 * up to its first zero byte above 51, length negative or above 51, digest
 * NULL: 3. message must hold length bytes.
 * Returns 0 or the device code (digest untouched).
 */
QK_EXPORT int qk_HMAC_MD5(int handle, int keyIndex, int length, const char *message,
                          unsigned char digest[16]);

/*
 * qk_GetSNEx - read the extended serial number (up to 120 bytes, no
 * terminating zero added). On entry *length is the room in out; on success
 * it is the number of bytes stored (the text up to its first zero byte, at
 * most the room). Checks: out NULL or length NULL: 3.
 * Returns 0 or the device code (out and *length untouched).
 */
QK_EXPORT int qk_GetSNEx(int handle, char *out, int *length);

/*
 * qk_SetSNEx - write the extended serial number: the first length bytes of
 * data (at most 120 kept), sent as two 60-byte halves; a text of at most 60
 * bytes leaves the second half as it was. Checks: data NULL: 3.
 * Returns 0 or the code of the first failing half (the first half may be
 * stored already).
 */
QK_EXPORT int qk_SetSNEx(int handle, const char *data, int length);

/* qk_GetVersion - the 16-bit version of the token's operating system.
 * Checks: version NULL: 3. Returns 0 or the device code (untouched). */
QK_EXPORT int qk_GetVersion(int handle, unsigned short *version);

/* a2i - the value 0..15 of one hexadecimal digit (either case); 0 for any
 * other character. */
QK_EXPORT int a2i(char c);

/* i2aHex - writes the two upper-case hexadecimal digits of b, high half
 * first, to out[0] and out[1]; no terminating zero. */
QK_EXPORT void i2aHex(unsigned char b, char *out);

/* ------------------------------------------------------------------------
 * Application API: RSA (key slot 1, 1024 bits) and 3DES
 *
 * RSA numbers are 128 bytes, most significant byte first. The public
 * exponent of the token's key pair is 65537.
 * ------------------------------------------------------------------------ */

/*
 * qk_RSAGenKey - the token generates a new key pair in slot 1. publicKey
 * receives the modulus, privateKey the private exponent.
 * Checks, in order: bits not 1024: 24 (QK_ERR_NOT_SUPPORTED); publicKey or
 * privateKey NULL: 3. Returns 0 or the device code (outputs untouched).
 */
QK_EXPORT int qk_RSAGenKey(int handle, int bits, unsigned char publicKey[128],
                           unsigned char privateKey[128]);

/*
 * qk_RSASetKey - load the public part (the modulus) and, when privateKey is
 * not NULL, the private part (the private exponent) into slot 1. The second
 * argument is not read. Both buffers must be writable: each is reversed in
 * place while it is sent and restored before the call returns.
 * Checks: publicKey NULL: 3. The private part is loaded even when the public
 * load failed. Returns the first non-zero code of the loads, else 0.
 */
QK_EXPORT int qk_RSASetKey(int handle, int ignored, unsigned char *publicKey,
                           unsigned char *privateKey);

/*
 * RSA operations with the key pair of slot 1. data holds at least 128 bytes;
 * *length is the number of bytes in data on entry and of result bytes on
 * return. mode 1: PKCS#1 v1.5 formatting on the host (block type 2 for
 * qk_RSAPublicEncrypt, type 1 for qk_RSAPrivateEncrypt; decryption accepts
 * blocks of type 0, 1 and 2 and moves their data to the start of data);
 * mode 2: the raw 128-byte block.
 *
 * qk_RSAPublicEncrypt, qk_RSAPrivateEncrypt - checks, in order: mode not 1
 * or 2: 3; data or length NULL: 3; mode 2 with *length not 128, or mode 1
 * with *length outside 1..117: 21 (QK_ERR_DATA_LENGTH). In mode 1 the block
 * is built in data before the token computes; qk_RSAPublicEncrypt returns 24
 * (QK_ERR_NOT_SUPPORTED), with data and *length untouched and no exchange,
 * when the system's random generator fails. Success: data holds the 128-byte
 * result and *length is 128. On a device failure data is undefined; *length
 * is unchanged, except that qk_RSAPrivateEncrypt in mode 1 sets it to 0.
 *
 * qk_RSAPublicDecrypt, qk_RSAPrivateDecrypt - checks, in order: data or
 * length NULL: 3; *length not 128: 21; mode not 1 or 2: 3. Success: mode 2
 * leaves the 128-byte result in data; mode 1 moves the block's data to the
 * start of data and sets *length to their number (0 for a block of another
 * type or without data). On a device failure data is undefined and *length
 * unchanged.
 */
QK_EXPORT int qk_RSAPublicEncrypt(int handle, unsigned char *data, int *length, int mode);
QK_EXPORT int qk_RSAPrivateEncrypt(int handle, unsigned char *data, int *length, int mode);
QK_EXPORT int qk_RSAPublicDecrypt(int handle, unsigned char *data, int *length, int mode);
QK_EXPORT int qk_RSAPrivateDecrypt(int handle, unsigned char *data, int *length, int mode);

/*
 * qk_TDesEncrypt, qk_TDesDecrypt - two-key 3DES (ECB) in place on length
 * bytes of data with the 3DES key of slot keyIndex.
 * Checks, in order: keyIndex outside 1..7, length 0 or negative, length not
 * a multiple of 8, data NULL: 3. Returns 0 or the device code; after a
 * failure the chunks of 56 bytes before the failing one are processed.
 */
QK_EXPORT int qk_TDesEncrypt(int handle, int keyIndex, unsigned char *data, int length);
QK_EXPORT int qk_TDesDecrypt(int handle, int keyIndex, unsigned char *data, int length);

/*
 * PKCS#1 v1.5 blocks of 128 bytes (RFC 2313, 8.1):
 * 00 | type | 125 - n padding bytes | 00 | n data bytes. src and dst may be
 * the same buffer.
 *
 * Padding_PKCS1_1 - block type 1, padding 0xFF. Returns 128; -1 for n
 * negative or above 117 (dst untouched).
 * Padding_PKCS1_2 - block type 2, padding of random non-zero bytes from the
 * system's cryptographic random generator. Returns 128; -1 for n negative or
 * above 117, or when the random generator fails (dst untouched).
 * Unpadding_PKCS1 - copies the data of a block of blockLength bytes to the
 * start of dst and returns their number. Type 1 and 2: the data follow the
 * first zero byte from position 2 on; type 0: they begin at the first
 * non-zero byte from position 2 on. Byte 0 and the padding are not checked.
 * Returns 0 (dst untouched) when the type byte is above 2, when there is no
 * such separator (or only zeros for type 0), when no byte follows it, or
 * when blockLength is below 2.
 */
QK_EXPORT int Padding_PKCS1_1(const unsigned char *src, int n, unsigned char *dst);
QK_EXPORT int Padding_PKCS1_2(const unsigned char *src, int n, unsigned char *dst);
QK_EXPORT int Unpadding_PKCS1(const unsigned char *block, int blockLength, unsigned char *dst);

/*
 * Process registry of g_dwThreadId (per process, keyed by getpid()). Handles
 * outside 0..31 have no row.
 * CheckThread - position 0..99 of the first entry of the handle's row equal
 *   to pid; -1 when there is none or the handle has no row.
 * AddThread - registers pid in the first free entry of the row; 0 also when
 *   it is there already; 28 (QK_ERR_TOO_MANY_PROCESSES) when the row is
 *   full (unchanged); 2 for a handle without a row; -EDEADLK inside a
 *   transaction of the calling thread (unchanged).
 * RemoveThread - frees the entry holding pid, if any (nothing inside a
 *   transaction of the calling thread).
 * CheckOpen - 0 when the handle is 0..31 and pid (non-zero) is registered
 *   on it; -1 otherwise.
 */
QK_EXPORT int CheckThread(int handle, uint32_t pid);
QK_EXPORT int AddThread(int handle, uint32_t pid);
QK_EXPORT void RemoveThread(int handle, uint32_t pid);
QK_EXPORT int CheckOpen(int handle, uint32_t pid);

/* ------------------------------------------------------------------------
 * Device layer: one function per token command. Handles are indices 0..31
 * of the device table of this process. Every function here that takes a
 * handle, CommandReport excepted, answers a negative handle or one of 32 and
 * above with QK_ERR_OPEN_FAILED (5) before it touches anything; null buffer pointers give
 * QK_ERR_INVALID_PARAMETER (3) after that check. Output buffers are written
 * only when the result is 0 unless a function says otherwise. A non-zero
 * result of an exchange (a mapped token status or a negative transport error
 * of CommandReport) is returned unchanged and ends the operation.
 * ------------------------------------------------------------------------ */

/*
 * QK_Find - discovery: closes every token of this process (logging open ones
 * off), scans the USB buses twice with a one-second pause, and probes every
 * device with QK_VendorID/QK_ProductID: session key exchange in the clear
 * (success marks a QK210), then the PID query, through the channel as just
 * decided. Tokens answering pid (4 bytes, compared byte for byte) are entered
 * in the table in bus order; *count receives their number. A QK210 is passed
 * over when no transport key is configured, as are devices that cannot be
 * opened or have no product string. Once 32 tokens are entered the walk
 * stops; later devices are not opened.
 * Returns 0 when a token was entered or the last PID query succeeded; else
 * 3. A device whose file cannot be opened (gone since the scan, no access)
 * is passed over without a transfer. pid or count NULL: 3.
 */
QK_EXPORT int QK_Find(const unsigned char pid[4], int *count);

/*
 * QK_Open - open the index-th entry (0-based) of the last discovery and check
 * its PID again. An entry already open has its earlier USB handle closed
 * first. Returns 0 and writes index to *handle; 5 for an index outside the
 * tokens found or a NULL pid/handle (*handle not written); 5 with *handle = -1
 * when the device cannot be opened; 3 when the PID query fails or the token
 * answers another PID (*handle not written, entry left closed). Frames to
 * an entry with a channel key (a QK210) travel wrapped.
 */
QK_EXPORT int QK_Open(int index, int *handle, const unsigned char pid[4]);

/*
 * QK_CloseHandle - log the token off (command 0x42, flag 1, in the clear) and
 * close its USB handle. Returns 0; 2 when the entry was not open; 5 for a bad
 * handle.
 */
QK_EXPORT int QK_CloseHandle(int handle);

/* CloseAllDevice - QK_CloseHandle on handles 0..31, results ignored. */
QK_EXPORT void CloseAllDevice(void);

/*
 * QK_GetPID - the token's 4-byte PID (command 0x46) into pid. Returns 0, 5,
 * 3 for NULL pid, or the exchange's code (pid untouched).
 */
QK_EXPORT int QK_GetPID(int handle, unsigned char pid[4]);

/*
 * QK_LogOff - end the token's security state (command 0x42). flag non-zero
 * sends byte 1 = 1, and this frame travels in the clear also to a QK210 (the
 * token takes wrapped frames again after it); flag 0 sends byte 1 = 0,
 * wrapped on a QK210.
 * Returns the exchange's code, or 5.
 */
QK_EXPORT int QK_LogOff(int handle, int flag);

/*
 * CommandReport - one exchange: command (64 bytes) out with SET_REPORT,
 * answer into response (64 bytes) with GET_REPORT, under the machine-wide
 * semaphore (created and set to 1 when missing). On a token with a channel
 * key (a QK210 after discovery) command bytes 1..63 are wrapped in place
 * (byte 0 unchanged) and the answer is unwrapped, for every frame but a
 * log-off with byte 1 non-zero, which travels in the clear. Returns the
 * mapped status of the answer (GetStatusCode),
 * whatever it is, with the whole answer in response; 2 when handle is outside
 * 0..31 or its entry has no open device (nothing touched); 3 for NULL frames.
 * Negative results, with response untouched: libusb's error of a failed send;
 * -EIO for a send that moved fewer than 64 bytes, and for an answer shorter
 * than the 64-byte report (a broken transfer, never taken as an answer whose
 * missing bytes are zero); libusb's error when the
 * device is gone (-ENODEV, -ENXIO, -ESHUTDOWN); -ETIMEDOUT when GET_REPORT
 * kept failing: it is retried every 500 ms, at most 60 pauses and at most
 * 30 s of polling in all (later attempts wait no longer than the time left;
 * signals do not shorten the pauses); and, with nothing sent, -ETIMEDOUT
 * when the semaphore was not free within the lock_timeout setting, -EACCES
 * when the set may not be used, -errno when it can be neither found nor
 * created. Interface 0 and the semaphore are always released.
 */
QK_EXPORT int CommandReport(int handle, unsigned char command[64], unsigned char response[64]);

/*
 * GetStatusCode - the error code for the status byte response[0]: 0x8C gives
 * 0; 0xF2 gives 0xF0 | (response[4] & 0x0F) (wrong PIN, attempts left; 240
 * when none); the other statuses as tabled with the error codes; any other
 * value 7. Reads response[0], and response[4] for 0xF2 only.
 */
QK_EXPORT int GetStatusCode(const unsigned char response[64]);

/*
 * QK_GetSessionKey3 - session key exchange (command 0xA0): the token's
 * session key, unwrapped under the configured transport key, into key (16
 * bytes). Returns 0; 5 for a bad handle (nothing sent), and also when the
 * token answered but no transport key is configured (key untouched); 3 for
 * NULL key; else the exchange's code (key untouched).
 */
QK_EXPORT int QK_GetSessionKey3(int handle, unsigned char key[16]);

/*
 * TDesEncrypt, TDesDecrypt - wrap / unwrap a 63-byte frame body with DES-EDE3
 * in ECB mode under key (24 bytes: K1, K2, K3): seven whole blocks over body
 * bytes 0..55, then a final block over bytes 55..62 (last when wrapping,
 * first when unwrapping). out may equal in. length is not used: the body is
 * always 63 bytes. Always return 1.
 */
QK_EXPORT int TDesEncrypt(const unsigned char *in, unsigned char *out, int length,
                          const unsigned char key[24]);
QK_EXPORT int TDesDecrypt(const unsigned char *in, unsigned char *out, int length,
                          const unsigned char key[24]);

/*
 * TDesDecrypt2 - decrypt ((length - 1) / 8) + 1 whole 8-byte blocks (ECB,
 * DES-EDE3 under K1, K2, K1 of the 16-byte key) from in to out; nothing for a
 * length of 0 or less. Both buffers must hold the whole blocks. Returns 1.
 */
QK_EXPORT int TDesDecrypt2(const unsigned char *in, unsigned char *out, int length,
                           const unsigned char key[16]);

/*
 * MY_ecb3_encrypt - one 8-byte block through DES-EDE3 (encrypt non-zero) or
 * its inverse (encrypt 0) under key (24 bytes, three raw DES keys; parity
 * ignored, weak keys accepted). out may equal in.
 */
QK_EXPORT void MY_ecb3_encrypt(const unsigned char in[8], unsigned char out[8],
                               const unsigned char key[24], int encrypt);

/* QK_GenRandom - 16 random bytes from the token (command 0x3A) into random. */
QK_EXPORT int QK_GenRandom(int handle, unsigned char random[16]);

/* QK_LedCtrl - switch the LED (command 0x3B): state 0 on, 1 off (low 8 bits sent). */
QK_EXPORT int QK_LedCtrl(int handle, int state);

/*
 * QK_Read, QK_Write - move length bytes (0..60) between buffer/data and the
 * data area at offset (commands 0x3C, 0x3D). A length outside 0..60 gives 3
 * with no exchange; length 0 still makes its exchange and moves nothing.
 */
QK_EXPORT int QK_Read(int handle, unsigned short offset, int length, unsigned char *buffer);
QK_EXPORT int QK_Write(int handle, unsigned short offset, int length, const unsigned char *data);

/*
 * QK_SetKey - store a 32-byte HMAC-MD5 key in slot keyIndex (command 0x3E,
 * type byte 0); keyIndex is not checked.
 */
QK_EXPORT int QK_SetKey(int handle, int keyIndex, const unsigned char key[32]);

/*
 * QK_SetKeyEx - store a key in slot keyIndex (1..8): 32 bytes for keyType
 * QK_KEY_HMAC_MD5, 16 for any other type. keyIndex 0 gives 27, above 8 gives
 * 26, negative gives 3, all without an exchange.
 */
QK_EXPORT int QK_SetKeyEx(int handle, int keyType, int keyIndex, const unsigned char *key);

/* QK_SetUserPIN - set the user PIN to the 8 bytes of pin (command 0x3F). */
QK_EXPORT int QK_SetUserPIN(int handle, const unsigned char pin[8]);

/*
 * QK_MD5 - HMAC-MD5 over length bytes (0..60, else 3 with no exchange) of
 * message with the key of slot keyIndex (command 0x40); 16 bytes into digest.
 */
QK_EXPORT int QK_MD5(int handle, int keyIndex, int length, const unsigned char *message,
                     unsigned char digest[16]);

/*
 * QK_VerifyPIN - verify pin (8 bytes) of pinKind 0 (user) or 1 (SO), command
 * 0x41. Returns 0, QK_ERR_PIN_WRONG(n) with n attempts left, QK_ERR_PIN_LOCKED.
 */
QK_EXPORT int QK_VerifyPIN(int handle, int pinKind, const unsigned char pin[8]);

/* QK_GetHSN - the 8-byte hardware serial number (command 0x43) into serial. */
QK_EXPORT int QK_GetHSN(int handle, unsigned char serial[8]);

/*
 * QK_SetToken - set the PIN retry counts (command 0x44): byte 1 =
 * countHigh * 16 + countLow (low 8 bits), byte 2 = 0x80 when flag is 1.
 */
QK_EXPORT int QK_SetToken(int handle, unsigned char countHigh, unsigned char countLow,
                          unsigned char flag);

/* QK_GetCOSVersion - the 16-bit version of the token's system (command 0xA1). */
QK_EXPORT int QK_GetCOSVersion(int handle, unsigned short *version);

/*
 * QK_GetSNEx - read the extended serial number (two 0xA2 frames). On entry
 * *length is the room in out (negative: 3); on success *length = the bytes
 * stored: the text up to its first zero byte (120 when none), cut to the
 * room; no terminating zero is added. A failing frame leaves out and *length
 * untouched.
 */
QK_EXPORT int QK_GetSNEx(int handle, void *out, int *length);

/*
 * QK_SetSNEx - write the extended serial number: the first 120 bytes of data
 * at most, one 0xA3 frame per 60-byte half (one frame for 0..60 bytes, the
 * rest of the half zero). Negative length: 3. A failing second frame leaves
 * the first half written.
 */
QK_EXPORT int QK_SetSNEx(int handle, const void *data, int length);

/*
 * QK_GenRSAKey - the token generates its 1024-bit key pair (seven 0xA4
 * frames); record (360 bytes) receives the public part in bytes 0..127 and
 * the private part in 180..307, most significant byte first. bits is not
 * read. On failure record holds what was fetched, reversed likewise: not
 * meaningful.
 */
QK_EXPORT int QK_GenRSAKey(int handle, int bits, unsigned char record[360]);

/*
 * QK_SetRSAKey - load part 0 (public) or 1 (private) of slot, 128 bytes of
 * value most significant byte first (three 0xA5 frames). value is reversed in
 * place during the call and restored before it returns, also on failure.
 * length is not read.
 */
QK_EXPORT int QK_SetRSAKey(int handle, int slot, int part, unsigned char value[128], int length);

/*
 * QK_RSAPubCompute, QK_RSAPriCompute - RSA with the public (0xA6) or private
 * (0xA7) key of slot on data (128 bytes, most significant byte first), in
 * place. length must be 128, else 21. On failure data is left in the token's
 * order (least significant byte first): the input, or the result bytes
 * fetched so far followed by zeros.
 */
QK_EXPORT int QK_RSAPubCompute(int handle, unsigned char slot, unsigned char *data, int length);
QK_EXPORT int QK_RSAPriCompute(int handle, unsigned char slot, unsigned char *data, int length);

/*
 * QK_RSACompute - the seven-frame RSA operation (command 0xA6 or 0xA7) on data
 * already in the token's order, in place; length must be 128, else 21.
 */
QK_EXPORT int QK_RSACompute(int handle, int command, int slot, unsigned char *data, int length);

/*
 * QK_TDESEncrypt, QK_TDESDecrypt - 3DES (ECB) in place with the key of slot
 * keyIndex: QK_TDESCompute with command 0xA8 or 0xA9.
 */
QK_EXPORT int QK_TDESEncrypt(int handle, unsigned char *data, int keyIndex, int length);
QK_EXPORT int QK_TDESDecrypt(int handle, unsigned char *data, int keyIndex, int length);

/*
 * QK_TDESCompute - length bytes of data (a multiple of 8, not negative, else
 * 21 with no exchange) in chunks of 56, then one frame with the rest (0 bytes
 * when length is a multiple of 56). On failure the chunks before the failing
 * one hold their results, the rest is unchanged.
 */
QK_EXPORT int QK_TDESCompute(int handle, unsigned char command, unsigned char keyIndex,
                             unsigned char *data, int length);

/* ReverseBuffer - reverse the first length bytes of buffer in place. */
QK_EXPORT void ReverseBuffer(unsigned char *buffer, int length);

/*
 * UniCode2String - in place, 16-bit little-endian characters to 8-bit ones
 * (the low byte of each); stops after copying the terminating zero or after
 * 1024 characters.
 */
QK_EXPORT void UniCode2String(unsigned char *buffer);

#ifdef __cplusplus
}
#endif

#endif /* QKTOKEN_H */
