/*
 * qktoken_login - log in to a token with the user PIN.
 *
 * An application in miniature, for its own test against simulated tokens
 * (see app_test.sh): it finds the tokens whose PID is the 8 hexadecimal
 * digits given, opens the first, verifies the user PIN given as 16
 * hexadecimal digits and logs off again. Build and run:
 *
 *   cc qktoken_login.c $(pkg-config --cflags --libs qktoken) -o qktoken_login
 *   ./qktoken_login 0A0B0C0D 3132333435363738
 *
 * Exit status: 0 logged in; 1 no such token; 2 wrong PIN; 3 PIN locked;
 * 4 any other failure.
 */
#include <stdio.h>
#include <string.h>

#include <qktoken.h>

enum { LOGGED_IN, NO_TOKEN, WRONG_PIN, PIN_LOCKED, FAILED };

/* What the user is told of qk_Verify's result; returns the exit status. */
static int report_login(int rc)
{
    if (rc == QK_OK) {
        printf("PIN accepted\n");
        return LOGGED_IN;
    }
    if (rc == QK_ERR_PIN_LOCKED) {
        printf("PIN locked: ask the security officer to set a new one\n");
        return PIN_LOCKED;
    }
    if (rc > QK_ERR_PIN_LOCKED && rc <= QK_ERR_PIN_WRONG(15)) {
        printf("wrong PIN, %d attempts left\n", QK_PIN_ATTEMPTS_LEFT(rc));
        return WRONG_PIN;
    }
    printf("the token did not answer the login (error %d)\n", rc);
    return FAILED;
}

int main(int argc, char **argv)
{
    if (argc != 3 || strlen(argv[1]) != 8 || strlen(argv[2]) != 16) {
        fprintf(stderr, "usage: %s PID PIN (8 and 16 hexadecimal digits)\n", argv[0]);
        return FAILED;
    }
    const char *pid = argv[1], *pin = argv[2];

    int count = 0;
    if (qk_FindToken(pid, &count) != QK_OK || count == 0) {
        printf("no token with PID %s: plug one in\n", pid);
        return NO_TOKEN;
    }
    int handle = -1;
    int rc = qk_OpenToken(&handle, pid, 1);
    if (rc != QK_OK) {
        printf("the token cannot be opened (error %d)\n", rc);
        return FAILED;
    }
    int status = report_login(qk_Verify(handle, QK_PIN_USER, pin));
    if (status == LOGGED_IN)
        qk_LogOff(handle);
    qk_CloseToken(handle);
    return status;
}
