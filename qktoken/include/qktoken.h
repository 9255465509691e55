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
 * Settings: the transport key of the QK210 channel and the default user PIN
 * are read once, before the first discovery, from the file named by the
 * environment variable QKTOKEN_CONF, else from <sysconfdir>/qktoken.conf
 * (see qk_GetSettingsStatus).
 */
#ifndef QKTOKEN_H
#define QKTOKEN_H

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
 * is passed on as a negative errno value (e.g. -ENODEV, -ETIMEDOUT, -EIO).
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
 * ------------------------------------------------------------------------ */

/* USB vendor and product identifiers of the tokens served (build options). */
QK_EXPORT extern const unsigned short QK_VendorID;
QK_EXPORT extern const unsigned short QK_ProductID;

/* Semaphore operations of every exchange: take (-1, SEM_UNDO) and give back
 * (+1, IPC_NOWAIT | SEM_UNDO) semaphore 0 of the set with IPC key 210. */
QK_EXPORT extern struct sembuf lock;
QK_EXPORT extern struct sembuf unlock;

/* Process registry: row h (h = 0..31) holds the process identifiers that
 * opened handle h; entry i of row h is element h * MAX_THREAD + i; 0 is free. */
QK_EXPORT extern uint32_t g_dwThreadId[QK_MAX_TOKENS * QK_MAX_PROCESSES];
/* Entries per registry row: 100. */
QK_EXPORT extern const int MAX_THREAD;
/* 1 once this process has set the semaphore up (first qk_FindToken). */
QK_EXPORT extern int bInit;
/* Identifier of the semaphore set found or created by that set-up, or -1. */
QK_EXPORT extern int semid;

/* ------------------------------------------------------------------------
 * Settings
 * ------------------------------------------------------------------------ */

/* Results of qk_GetSettingsStatus. */
#define QK_SETTINGS_LOADED           0  /* file read and accepted */
#define QK_SETTINGS_NOT_FOUND        1  /* no settings file */
#define QK_SETTINGS_BAD_PERMISSIONS  2  /* writable by group/others, or foreign owner */
#define QK_SETTINGS_BAD_LINE         3  /* a line that is not a valid setting */
#define QK_SETTINGS_UNREADABLE       4  /* the file exists but cannot be read */

/* Bits of *present. */
#define QK_SETTING_TRANSPORT_KEY     0x1
#define QK_SETTING_DEFAULT_USER_PIN  0x2

/*
 * qk_GetSettingsStatus - tell whether the library's settings were loaded.
 *
 * Loads the settings if that has not happened yet (it happens once per
 * process). Returns one of QK_SETTINGS_*. When the result is
 * QK_SETTINGS_BAD_LINE and line is not NULL, *line receives the number
 * (1-based) of the offending line, else 0. When present is not NULL,
 * *present receives the QK_SETTING_* bits of the values that are set. No
 * value is ever revealed. Without a transport key, QK210 tokens are not
 * found; without a default user PIN, qk_ResetPIN fails with
 * QK_ERR_INVALID_PARAMETER.
 */
QK_EXPORT int qk_GetSettingsStatus(int *line, unsigned int *present);

/* ------------------------------------------------------------------------
 * Application API: discovery and sessions
 * ------------------------------------------------------------------------ */

/*
 * qk_FindToken - find the tokens whose PID is pidText.
 * pidText: 8 hexadecimal digits, first digit pair = PID byte 0.
 * count:   receives the number of tokens found.
 * Closes every token this process had open and clears its registry first.
 * Returns 0; 3 for a bad text, or when no token was found and the last
 * probe failed; otherwise the code of the last failed PID query.
 */
QK_EXPORT int qk_FindToken(const char *pidText, int *count);

/*
 * qk_OpenToken - open the index-th token (1-based) of the last discovery.
 * On success *handle receives the handle (index - 1) and the calling process
 * is registered on it. Returns 0; 3 for a bad argument or a token with
 * another PID; 5 for an index beyond the tokens found or a device that cannot
 * be opened; 28 when 100 processes are already registered.
 */
QK_EXPORT int qk_OpenToken(int *handle, const char *pidText, int index);

/*
 * qk_CloseToken - remove the calling process from the handle. The token is
 * logged off and closed when no process is left on it. Returns 0, 2 when the
 * process has not opened the handle, or the code of the close.
 */
QK_EXPORT int qk_CloseToken(int handle);

/*
 * qk_Verify - log in with a PIN. pinKind: QK_PIN_USER (0) or QK_PIN_SO (1).
 * pinText: at least 16 hexadecimal digits; characters after the 16th are
 * ignored. Returns 0; 2; 3 for a bad argument; QK_ERR_PIN_WRONG(n) with n
 * attempts left; QK_ERR_PIN_LOCKED.
 */
QK_EXPORT int qk_Verify(int handle, unsigned int pinKind, const char *pinText);

/*
 * qk_ResetPIN - verify the SO PIN (exactly 16 hexadecimal digits) and set the
 * user PIN to the default user PIN of the settings. Returns 0; 2; 3 for a bad
 * text or when no default user PIN is configured; the verification's code.
 */
QK_EXPORT int qk_ResetPIN(int handle, const char *soPinText);

/*
 * qk_ChangeUserPIN - verify the old user PIN and set the new one (both exactly
 * 16 hexadecimal digits). A failed verification sets nothing.
 */
QK_EXPORT int qk_ChangeUserPIN(int handle, const char *oldPinText, const char *newPinText);

/* qk_ResetSecurityState - end the login on the token (log-off, flag 0). */
QK_EXPORT int qk_ResetSecurityState(int handle);

/* qk_LogOff - end the login (log-off, flag 1); the channel of a QK210 then
 * runs in the clear until the token is opened again. */
QK_EXPORT int qk_LogOff(int handle);

/* ------------------------------------------------------------------------
 * Application API: data area, settings, keys, services
 * ------------------------------------------------------------------------ */

/*
 * qk_Read, qk_Write - move length bytes between buffer/data and the data area
 * at offset, in chunks of 60 bytes. offset + length must not exceed 6144 and
 * length must not be negative (else 3, no exchange). A failing chunk ends the
 * transfer with its code; the chunks before it are done.
 */
QK_EXPORT int qk_Read(int handle, unsigned short offset, int length, unsigned char *buffer);
QK_EXPORT int qk_Write(int handle, unsigned short offset, int length, const unsigned char *data);

/*
 * qk_SetupToken - set the token's PIN retry counts (each 0..15); flag 0 or 1;
 * reserved must be 0. Else 3.
 */
QK_EXPORT int qk_SetupToken(int handle, unsigned char countHigh, unsigned char countLow,
                            unsigned char flag, unsigned char reserved);

/*
 * qk_SetKeyEx - store a key in slot keyIndex (1..8). keyType QK_KEY_HMAC_MD5
 * sends 32 bytes of key, any other type 16; key must hold that many bytes and
 * its length up to the first zero byte must not exceed 32 (else 3).
 */
QK_EXPORT int qk_SetKeyEx(int handle, int keyType, int keyIndex, const char *key);

/* qk_SetKey - qk_SetKeyEx with key type QK_KEY_HMAC_MD5. */
QK_EXPORT int qk_SetKey(int handle, int keyIndex, const char *key);

/* qk_GetSessionKey - kept for compatibility: reads no argument, does nothing
 * and returns 0 (the session key never leaves the library). */
QK_EXPORT int qk_GetSessionKey(int handle);

/* qk_GenRandom - 16 random bytes from the token into random. */
QK_EXPORT int qk_GenRandom(int handle, unsigned char random[16]);

/* qk_GetSN - the token's 8-byte hardware serial number into serial. */
QK_EXPORT int qk_GetSN(int handle, unsigned char serial[8]);

/* qk_TurnOnLED, qk_TurnOffLED - switch the token's LED. */
QK_EXPORT int qk_TurnOnLED(int handle);
QK_EXPORT int qk_TurnOffLED(int handle);

/*
 * qk_HMAC_MD5 - the token computes HMAC-MD5 over length bytes of message with
 * the HMAC-MD5 key of slot keyIndex (1..8); digest receives 16 bytes. The
 * message text (up to its first zero byte) and length must not exceed 51.
 */
QK_EXPORT int qk_HMAC_MD5(int handle, int keyIndex, int length, const char *message,
                          unsigned char digest[16]);

/*
 * qk_GetSNEx - read the extended serial number (up to 120 bytes). On entry
 * *length is the room in out; on success it is the number of bytes stored.
 */
QK_EXPORT int qk_GetSNEx(int handle, char *out, int *length);

/* qk_SetSNEx - write the extended serial number (at most 120 bytes kept). */
QK_EXPORT int qk_SetSNEx(int handle, const char *data, int length);

/* qk_GetVersion - the 16-bit version of the token's operating system. */
QK_EXPORT int qk_GetVersion(int handle, unsigned short *version);

/* a2i - value of one hexadecimal digit (0..15); 0 for any other character. */
QK_EXPORT int a2i(char c);

/* i2aHex - the two upper-case hexadecimal digits of b into out[0], out[1]. */
QK_EXPORT void i2aHex(unsigned char b, char *out);

/* ------------------------------------------------------------------------
 * Application API: RSA (key slot 1, 1024 bits) and 3DES
 * ------------------------------------------------------------------------ */

/*
 * qk_RSAGenKey - the token generates a new key pair (bits must be 1024, else
 * 24). publicKey receives the modulus, privateKey the private exponent, both
 * 128 bytes, most significant byte first. The public exponent is 65537.
 */
QK_EXPORT int qk_RSAGenKey(int handle, int bits, unsigned char publicKey[128],
                           unsigned char privateKey[128]);

/*
 * qk_RSASetKey - load the public part (modulus) and, when privateKey is not
 * NULL, the private part (private exponent) into slot 1. Both buffers are
 * reversed in place during the call and restored before it returns. Returns
 * the first non-zero code of the loads, else 0. The second argument is not read.
 */
QK_EXPORT int qk_RSASetKey(int handle, int ignored, unsigned char *publicKey,
                           unsigned char *privateKey);

/*
 * RSA operations on data (128 bytes of room). *length is the number of bytes
 * in data on entry and of result bytes on return. mode 1: PKCS#1 v1.5 block
 * formatting on the host (type 2 for public-key encryption, type 1 for
 * private-key encryption, 1..117 data bytes); mode 2: raw 128-byte block.
 * Encrypting functions check the mode (3) before the length (21); decrypting
 * functions check the length (21, must be 128) before the mode.
 */
QK_EXPORT int qk_RSAPublicEncrypt(int handle, unsigned char *data, int *length, int mode);
QK_EXPORT int qk_RSAPrivateEncrypt(int handle, unsigned char *data, int *length, int mode);
QK_EXPORT int qk_RSAPublicDecrypt(int handle, unsigned char *data, int *length, int mode);
QK_EXPORT int qk_RSAPrivateDecrypt(int handle, unsigned char *data, int *length, int mode);

/*
 * qk_TDesEncrypt, qk_TDesDecrypt - 3DES (ECB) in place on length bytes with
 * the 3DES key of slot keyIndex (1..7); length a positive multiple of 8.
 */
QK_EXPORT int qk_TDesEncrypt(int handle, int keyIndex, unsigned char *data, int length);
QK_EXPORT int qk_TDesDecrypt(int handle, int keyIndex, unsigned char *data, int length);

/* PKCS#1 v1.5 block formatting (RFC 2313). Padding: n data bytes (0..117)
 * into a 128-byte block at dst; returns 128, or -1 for n outside 0..117.
 * Unpadding: returns the number of data bytes moved to dst, 0 when there are
 * none or the block is not of type 0, 1 or 2. src and dst may be the same. */
QK_EXPORT int Padding_PKCS1_1(const unsigned char *src, int n, unsigned char *dst);
QK_EXPORT int Padding_PKCS1_2(const unsigned char *src, int n, unsigned char *dst);
QK_EXPORT int Unpadding_PKCS1(const unsigned char *block, int blockLength, unsigned char *dst);

/* Process registry (per process, keyed by getpid()). */
QK_EXPORT int CheckThread(int handle, uint32_t pid);
QK_EXPORT int AddThread(int handle, uint32_t pid);
QK_EXPORT void RemoveThread(int handle, uint32_t pid);
QK_EXPORT int CheckOpen(int handle, uint32_t pid);

/* ------------------------------------------------------------------------
 * Device layer. Handles are indices 0..31 of the device table; a negative
 * handle or one of 32 and above gives QK_ERR_OPEN_FAILED (5).
 * ------------------------------------------------------------------------ */

QK_EXPORT int QK_Find(const unsigned char pid[4], int *count);
QK_EXPORT int QK_Open(int index, int *handle, const unsigned char pid[4]);
QK_EXPORT int QK_CloseHandle(int handle);
QK_EXPORT void CloseAllDevice(void);
QK_EXPORT int QK_GetPID(int handle, unsigned char pid[4]);
QK_EXPORT int QK_LogOff(int handle, int flag);

QK_EXPORT int CommandReport(int handle, unsigned char command[64], unsigned char response[64]);
QK_EXPORT int GetStatusCode(const unsigned char response[64]);

QK_EXPORT int QK_GetSessionKey3(int handle, unsigned char key[16]);
QK_EXPORT int TDesEncrypt(const unsigned char *in, unsigned char *out, int length,
                          const unsigned char key[24]);
QK_EXPORT int TDesDecrypt(const unsigned char *in, unsigned char *out, int length,
                          const unsigned char key[24]);
QK_EXPORT int TDesDecrypt2(const unsigned char *in, unsigned char *out, int length,
                           const unsigned char key[16]);
QK_EXPORT void MY_ecb3_encrypt(const unsigned char in[8], unsigned char out[8],
                               const unsigned char key[24], int encrypt);

QK_EXPORT int QK_GenRandom(int handle, unsigned char random[16]);
QK_EXPORT int QK_LedCtrl(int handle, int state);
QK_EXPORT int QK_Read(int handle, unsigned short offset, int length, unsigned char *buffer);
QK_EXPORT int QK_Write(int handle, unsigned short offset, int length, const unsigned char *data);
QK_EXPORT int QK_SetKey(int handle, int keyIndex, const unsigned char key[32]);
QK_EXPORT int QK_SetKeyEx(int handle, int keyType, int keyIndex, const unsigned char *key);
QK_EXPORT int QK_SetUserPIN(int handle, const unsigned char pin[8]);
QK_EXPORT int QK_MD5(int handle, int keyIndex, int length, const unsigned char *message,
                     unsigned char digest[16]);
QK_EXPORT int QK_VerifyPIN(int handle, int pinKind, const unsigned char pin[8]);
QK_EXPORT int QK_GetHSN(int handle, unsigned char serial[8]);
QK_EXPORT int QK_SetToken(int handle, unsigned char countHigh, unsigned char countLow,
                          unsigned char flag);
QK_EXPORT int QK_GetCOSVersion(int handle, unsigned short *version);
QK_EXPORT int QK_GetSNEx(int handle, void *out, int *length);
QK_EXPORT int QK_SetSNEx(int handle, const void *data, int length);

QK_EXPORT int QK_GenRSAKey(int handle, int bits, unsigned char record[360]);
QK_EXPORT int QK_SetRSAKey(int handle, int slot, int part, unsigned char value[128], int length);
QK_EXPORT int QK_RSAPubCompute(int handle, unsigned char slot, unsigned char *data, int length);
QK_EXPORT int QK_RSAPriCompute(int handle, unsigned char slot, unsigned char *data, int length);
QK_EXPORT int QK_RSACompute(int handle, int command, int slot, unsigned char *data, int length);
QK_EXPORT int QK_TDESEncrypt(int handle, unsigned char *data, int keyIndex, int length);
QK_EXPORT int QK_TDESDecrypt(int handle, unsigned char *data, int keyIndex, int length);
QK_EXPORT int QK_TDESCompute(int handle, unsigned char command, unsigned char keyIndex,
                             unsigned char *data, int length);
QK_EXPORT void ReverseBuffer(unsigned char *buffer, int length);

QK_EXPORT void UniCode2String(unsigned char *buffer);

#ifdef __cplusplus
}
#endif

#endif /* QKTOKEN_H */
