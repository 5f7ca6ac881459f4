// The named result codes keep the values their functions have always returned: callers that
// stored or compared the numbers, and the log lines that quote them, rely on them.
#include "mcore/file_ex.h"
#include "mcore/hash_ex.h"
#include "mcore/http_internal.h"
#include "mcore/json.h"
#include "mcore/mevent.h"
#include "mcore/mtime.h"
#include "mcore/net_ex.h"
#include "mcore/pack.h"
#include "mcore/wav.h"

// Checked while compiling, so a changed value stops the build. These run from -1 to -9 without a
// repeat, so within this group the number alone tells the cause.
static_assert(JSON_ERR_PARAM == -1);
static_assert(JSON_ERR_BUFFER == -2);
static_assert(JSON_ERR_TYPE == -3);
static_assert(JSON_ERR_RING == -4);
static_assert(JSON_ERR_INTEGER == -5);
static_assert(JSON_ERR_NUMBER == -6);
static_assert(JSON_ERR_SYNTAX == -7);
static_assert(JSON_ERR_INCOMPLETE == -8);
static_assert(JSON_ERR_MEMORY == -9);

// Three groups, one for each prefix, reuse the same numbers: -2 can be HTTP_ERR_INCOMPLETE,
// HTTP_BUF_ERR_MEMORY or either of two HTTP_PARAM_ERR names, so a code has to be read together
// with the function that returned it.
static_assert(HTTP_ERR_PARAM == -1);
static_assert(HTTP_ERR_INCOMPLETE == -2);
static_assert(HTTP_ERR_MALFORMED == -3);
static_assert(HTTP_ERR_HEADER_SIZE == -4);
static_assert(HTTP_ERR_CODING == -5);
static_assert(HTTP_ERR_FILE == -6);
static_assert(HTTP_PARAM_ERR_PAIR == -2);
static_assert(HTTP_PARAM_ERR_NAME == -2);
static_assert(HTTP_PARAM_ERR_VALUE == -4);
static_assert(HTTP_BUF_ERR_FULL == -1);
static_assert(HTTP_BUF_ERR_MEMORY == -2);
static_assert(HTTP_BUF_ERR_TOO_SMALL == -3);

// Values repeat inside this one prefix: four names share -2, and -3, -4 and -5 have two each. A
// switch cannot list two equal names as separate cases.
static_assert(NETX_ERR_PARAM == -1);
static_assert(NETX_ERR_DAMAGED == -2);
static_assert(NETX_ERR_WAIT == -2);
static_assert(NETX_ERR_NO_ADDRESS == -2);
static_assert(NETX_ERR_MOD_UNKNOWN == -2);
static_assert(NETX_ERR_DEL_UNKNOWN == -3);
static_assert(NETX_ERR_NO_TABLE == -3);
static_assert(NETX_ERR_NO_MEMORY == -4);
static_assert(NETX_ERR_ADD_KNOWN == -4);
static_assert(NETX_ERR_FULL == -5);
static_assert(NETX_ERR_NO_SLOT == -5);

// Three names share -1 and two share -2.
static_assert(FILE_ERR_PARAM == -1);
static_assert(FILE_ERR_MEMORY == -1);
static_assert(FILE_ERR_SAVE == -1);
static_assert(FILE_ERR_MKDIR == -2);
static_assert(FILE_ERR_BUFFER == -2);

static_assert(PACK_ERR_PARAM == -1);
static_assert(PACK_ERR_IMPORT == -2);

static_assert(MEVENT_ERR_PARAM == -1);
static_assert(MEVENT_ERR_LOCK == -2);
static_assert(MEVENT_ERR_TIMEOUT == -3);
static_assert(MEVENT_ERR_NONE == -4);

static_assert(WAV_ERR_PARAM == -1);
static_assert(WAV_ERR_GAP == -2);
static_assert(WAV_ERR_WRITE == -4);

static_assert(HASH_EX_ERR_PARAM == -1);
static_assert(HASH_EX_ERR_MEMORY == -2);
static_assert(HASH_EX_ERR_ITEM == -3);
static_assert(HASH_EX_ERR_COUNTS == -4);

// cut_back in printf_ex.cpp compares with this name and then keeps the uncut time.
static_assert(MTIME_INVALID == -1);
