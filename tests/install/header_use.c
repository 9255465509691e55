/* Compiled as C and as C++: qktoken.h must need nothing else included first. */
#include <qktoken.h>

int qk_header_use(void);

int qk_header_use(void)
{
    int (*find)(const char *, int *) = qk_FindToken;
    return (find != 0) + QK_KEY_TDES + QK_IS_PIN_WRONG(QK_ERR_PIN_WRONG(3)) +
           QK_PIN_ATTEMPTS_LEFT(0xF3) + QK_IS_DEVICE_GONE(-ENODEV) + MAX_THREAD;
}
