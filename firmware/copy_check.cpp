#include "firmware/copy_check.h"

#include <sodium.h>

static bool s_armed = false;
static bool s_matchable = false;
static CopyTag s_expected;
static crypto_onetimeauth_state s_state;

void copy_check_arm(const CopyTag* tag)
{
    s_armed = true;
    s_matchable = tag != NULL;
    if (s_matchable) {
        s_expected = *tag;
        crypto_onetimeauth_init(&s_state, s_expected.key);
    }
}

void copy_check_disarm(void)
{
    s_armed = false;
}

void copy_check_feed(const void* data, size_t length)
{
    if (s_armed && s_matchable)
        crypto_onetimeauth_update(&s_state, (const unsigned char*)data, length);
}

int copy_check_result(void)
{
    if (!s_armed)
        return 1;
    if (!s_matchable)
        return -1;
    unsigned char seen[sizeof s_expected.tag];
    crypto_onetimeauth_state copy = s_state;
    crypto_onetimeauth_final(&copy, seen);
    return crypto_verify_16(seen, s_expected.tag) == 0 ? 1 : -1;
}
