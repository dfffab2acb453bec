#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qvtest {
namespace {

std::atomic<bool (*)(size_t)> g_which{nullptr};
std::atomic<int> g_count{0};
std::atomic<long> g_live{0};
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_watchSize{0};
std::function<void()> g_watchAction; // written only while g_watching is false

void Watch(size_t size) {
    if (!g_watching.load() || g_watchSize.load() != size || !g_watching.exchange(false))
        return;
    std::function<void()> action = std::move(g_watchAction);
    g_watchAction = nullptr;
    action();
}

bool Due(size_t size) {
    bool (*which)(size_t) = g_which.load();
    if (which == nullptr || g_count.load() <= 0 || !which(size))
        return false;
    int count = g_count.load();
    while (count > 0 && !g_count.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0;
}

void* Allocate(size_t size) noexcept {
    Watch(size);
    if (Due(size))
        return nullptr;
    void* p = std::malloc(size != 0 ? size : 1);
    if (p != nullptr)
        ++g_live;
    return p;
}

void Free(void* p) noexcept {
    if (p == nullptr)
        return;
    --g_live;
    std::free(p);
}

} // namespace

void FailAllocations(bool (*which)(size_t size), int count) {
    g_count.store(0);
    g_which.store(which);
    g_count.store(count);
}

int FailuresToCome() {
    return g_count.load();
}

long LiveAllocations() {
    return g_live.load();
}

void BeforeAllocating(size_t size, std::function<void()> action) {
    g_watching.store(false);
    g_watchAction = std::move(action);
    g_watchSize.store(size);
    g_watching.store(true);
}

bool AllocationWatched() {
    return g_watching.load();
}

} // namespace qvtest

void* operator new(size_t size) {
    if (void* p = qvtest::Allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = qvtest::Allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return qvtest::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return qvtest::Allocate(size);
}
void operator delete(void* p) noexcept {
    qvtest::Free(p);
}
void operator delete[](void* p) noexcept {
    qvtest::Free(p);
}
void operator delete(void* p, size_t) noexcept {
    qvtest::Free(p);
}
void operator delete[](void* p, size_t) noexcept {
    qvtest::Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    qvtest::Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    qvtest::Free(p);
}
