/*
 * Starts a caller's routine on a detached POSIX thread and hands back the pthread_t value widened
 * to a signed 64-bit number. Each checked step that fails logs its own error line and returns 0,
 * so a caller has one value to test.
 */
#include "mcore/mthread.h"

#include <pthread.h>

#include <cstring>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.mthread")

static_assert(sizeof(pthread_t) <= sizeof(int64_t), "the thread id must fit the handle");

int64_t mthread_create(mthread_routine routine, void *data) {
    if (!routine) {
        MLOG(1, "err:mthread_create(routine[%p], data[%p]) failed with invalid param. %s:%d\r\n",
             reinterpret_cast<void *>(routine), data, MLOG_AT);
        return 0;
    }
    pthread_attr_t attr;
    // The pthread calls return their error code instead of setting errno, which is why strerror()
    // is given rc.
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        MLOG(1,
             "err:mthread_create(routine[%p], data[%p]) failed when pthread_attr_init() with syserr[%s]. "
             "%s:%d\r\n",
             reinterpret_cast<void *>(routine), data, strerror(rc), MLOG_AT);
        return 0;
    }
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        MLOG(1,
             "err: mthread_create(routine[%p], data[%p]) failed when pthread_attr_setdetachstate() with "
             "syserr[%s]. %s:%d\r\n",
             reinterpret_cast<void *>(routine), data, strerror(rc), MLOG_AT);
        pthread_attr_destroy(&attr);
        return 0;
    }
    pthread_t tid{};
    rc = pthread_create(&tid, &attr, routine, data);
    // The attributes are needed only while pthread_create() runs, so they are released before rc
    // is looked at and both outcomes share this one call.
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        MLOG(1,
             "err:mthread_create(routine[%p], data[%p]) failed when pthread_create() with syserr[%s]. "
             "%s:%d\r\n",
             reinterpret_cast<void *>(routine), data, strerror(rc), MLOG_AT);
        return 0;
    }
    return static_cast<int64_t>(tid);
}
