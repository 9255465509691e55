/*
 * qktoken_example - list the tokens with a given product identifier.
 *
 * Finds the tokens whose PID is the 8 hexadecimal digits given on the command
 * line, opens each in turn and prints its serial number and the version of
 * its operating system. Build and run:
 *
 *   cc qktoken_example.c $(pkg-config --cflags --libs qktoken) -o qktoken_example
 *   ./qktoken_example 0A0B0C0D
 *
 * Exit status: 0 when every token found could be read, else 1.
 */
#include <stdio.h>
#include <string.h>

#include <qktoken.h>

static const char *settings_text(int status)
{
    switch (status) {
    case QK_SETTINGS_LOADED:          return "loaded";
    case QK_SETTINGS_NOT_FOUND:       return "no settings file";
    case QK_SETTINGS_BAD_PERMISSIONS: return "refused: writable by others or foreign owner";
    case QK_SETTINGS_BAD_LINE:        return "refused: bad line";
    case QK_SETTINGS_UNREADABLE:      return "refused: cannot be read";
    case QK_SETTINGS_TOO_LARGE:       return "refused: too large";
    default:                          return "unknown";
    }
}

/* Prints the token's serial number and version; returns a qktoken error code. */
static int show_token(int handle, int number)
{
    unsigned char serial[8];
    unsigned short version = 0;
    int rc = qk_GetSN(handle, serial);
    if (rc == QK_OK)
        rc = qk_GetVersion(handle, &version);
    if (rc != QK_OK)
        return rc;

    printf("token %d: serial ", number);
    for (size_t i = 0; i < sizeof serial; i++)
        printf("%02X", serial[i]);
    printf(", version %04X\n", version);
    return QK_OK;
}

int main(int argc, char **argv)
{
    if (argc != 2 || strlen(argv[1]) != 8) {
        fprintf(stderr, "usage: %s PID (8 hexadecimal digits)\n", argv[0]);
        return 1;
    }
    const char *pid = argv[1];

    /* Without settings only QK10 tokens can be used (see qktoken(3)). */
    int line = 0;
    unsigned int present = 0;
    int status = qk_GetSettingsStatus(&line, &present);
    printf("settings: %s", settings_text(status));
    if (status == QK_SETTINGS_BAD_LINE)
        printf(" %d", line);
    printf("%s%s\n", (present & QK_SETTING_TRANSPORT_KEY) ? ", transport key set" : "",
           (present & QK_SETTINGS_READABLE_BY_OTHERS) ? " (others may read the file!)" : "");

    int count = 0;
    int rc = qk_FindToken(pid, &count);
    if (rc != QK_OK) {
        printf("qk_FindToken: error %d\n", rc);
        return 1;
    }
    printf("found %d token(s) with PID %s\n", count, pid);

    int failures = 0;
    for (int number = 1; number <= count; number++) {
        int handle = -1;
        rc = qk_OpenToken(&handle, pid, number);
        if (rc == QK_OK) {
            rc = show_token(handle, number);
            qk_CloseToken(handle);
        }
        if (rc != QK_OK) {
            printf("token %d: error %d\n", number, rc);
            failures++;
        }
    }
    return failures == 0 ? 0 : 1;
}
