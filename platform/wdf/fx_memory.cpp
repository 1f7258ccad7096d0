// Memory objects: a pool buffer owned by the object (freed when it is destroyed) or a caller's buffer.
#include "wdf/fx_internal.h"

namespace fx {

namespace {

// `owned` tells the two kinds apart: an owned buffer goes back to the pool with the object, while
// a caller's buffer is only forgotten and must outlive its use through the handle.
class MemoryObject : public Object {
public:
    explicit MemoryObject(Driver* d) : Object(Kind::Memory, d) {}
    ~MemoryObject() override { FreeBuffer(); }
    // Destroy calls this after the destroy callbacks, so these can still use the buffer; the
    // destructor covers objects that never got attached.
    void Release() override { FreeBuffer(); }
    void FreeBuffer() {
        if (owned && buffer != nullptr)
            ExFreePoolWithTag(buffer, tag);
        // Lets the destructor call this again after Release without freeing the buffer twice.
        buffer = nullptr;
    }
    void* buffer = nullptr;
    size_t size = 0;
    bool owned = false;
    ULONG tag = 0;
};

// Takes over `mem`. If it can't be attached it is already deleted, owned buffer included, and
// `*out` is left alone, so callers must not touch `mem` after a failure.
NTSTATUS CreateMemory(PWDF_OBJECT_ATTRIBUTES attrs, MemoryObject* mem, WDFMEMORY* out, const char* api) {
    NTSTATUS st = AttachDefaultParent(mem, attrs, api);
    if (NT_SUCCESS(st))
        *out = mem->As<WDFMEMORY>();
    return st;
}

// Copies between the memory object at `offset` and the caller's buffer, bounded by the object's size.
NTSTATUS Copy(WDFMEMORY memory, size_t offset, void* buffer, size_t n, bool intoMemory, const char* api) {
    auto* mem = LookupAs<MemoryObject>(memory, Kind::Memory, api);
    if (mem == nullptr)
        return STATUS_INVALID_HANDLE;
    if (buffer == nullptr && n != 0)
        return STATUS_INVALID_PARAMETER;
    // Written without `offset + n`, which could wrap. With size 16, offset 12 and n 8, the test 8
    // > 4 refuses the copy; offset 16 passes with n 0 alone. The first test keeps the subtraction
    // from wrapping.
    if (offset > mem->size || n > mem->size - offset)
        return STATUS_INVALID_BUFFER_SIZE;
    // `buffer` may be null here, and memcpy must not be given a null pointer even for zero bytes.
    if (n == 0)
        return STATUS_SUCCESS;
    char* at = static_cast<char*>(mem->buffer) + offset;
    if (intoMemory)
        memcpy(at, buffer, n);
    else
        memcpy(buffer, at, n);
    return STATUS_SUCCESS;
}

} // namespace

} // namespace fx

using namespace fx;

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                         size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer) {
    bool paged = PoolType == PagedPool;
    // Paged pool can't be allocated above APC_LEVEL.
    if (!CheckIrql(paged ? APC_LEVEL : DISPATCH_LEVEL, "WdfMemoryCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Memory == nullptr || BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    fx::Driver* d = DriverForCreate("WdfMemoryCreate");
    if (d == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    auto* mem = new MemoryObject(d);
    mem->tag = PoolTag != 0 ? PoolTag : d->tag;
    mem->size = BufferSize;
    mem->owned = true;
    // Like the framework's, the buffer is not zeroed.
    mem->buffer = ExAllocatePool2((paged ? POOL_FLAG_PAGED : POOL_FLAG_NON_PAGED) | POOL_FLAG_UNINITIALIZED,
                                  BufferSize, mem->tag);
    if (mem->buffer == nullptr) {
        // Not handed to CreateMemory yet, so it is still ours to delete.
        delete mem;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS st = CreateMemory(Attributes, mem, Memory, "WdfMemoryCreate");
    if (NT_SUCCESS(st) && Buffer != nullptr)
        *Buffer = mem->buffer;
    return st;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                     WDFMEMORY* Memory) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfMemoryCreatePreallocated"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Memory == nullptr || Buffer == nullptr || BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    fx::Driver* d = DriverForCreate("WdfMemoryCreatePreallocated");
    if (d == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    auto* mem = new MemoryObject(d);
    mem->buffer = Buffer;
    mem->size = BufferSize;
    return CreateMemory(Attributes, mem, Memory, "WdfMemoryCreatePreallocated");
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
    auto* mem = LookupAs<MemoryObject>(Memory, Kind::Memory, "WdfMemoryGetBuffer");
    if (mem == nullptr)
        return nullptr;
    if (BufferSize != nullptr)
        *BufferSize = mem->size;
    return mem->buffer;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                 size_t NumBytesToCopyFrom) {
    // The flag sets the direction: true writes into the memory object, false (in
    // WdfMemoryCopyToBuffer) reads from it.
    return Copy(DestinationMemory, DestinationOffset, Buffer, NumBytesToCopyFrom, true,
                "WdfMemoryCopyFromBuffer");
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                               size_t NumBytesToCopyTo) {
    return Copy(SourceMemory, SourceOffset, Buffer, NumBytesToCopyTo, false, "WdfMemoryCopyToBuffer");
}
