// The scheduler lock for a test's own records: the scheduler lock orders nothing for ThreadSanitizer, so what
// a test hands between threads under it (a receiver filled by a work item, read by the test) carries its own
// release and acquire.
#pragma once

#include "kernel/vclock.h"

namespace tarvex::test {

class TestLock {
public:
    TestLock() : lk_(model::Lock()) { model::SyncAcquire(Key()); }
    ~TestLock() { model::SyncRelease(Key()); }
    TestLock(const TestLock&) = delete;
    TestLock& operator=(const TestLock&) = delete;
    operator model::SchedLock&() { return lk_; }

private:
    static const void* Key() {
        static const char key = 0;
        return &key;
    }
    model::SchedLock lk_;
};

} // namespace tarvex::test
