// What a modelled device (the modem, a test device) sees of the host: the physical address space in which its
// BARs are decoded, host memory reached by DMA, and its interrupt inputs. Implemented by the kernel model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace model {

// A register block behind a BAR. Offsets are from the start of the registered region; width is 1, 2 or 4.
// Handlers run on the accessing thread, outside the scheduler lock.
class MmioHandler {
public:
    virtual ~MmioHandler() = default;
    virtual uint32_t MmioRead(uint64_t offset, unsigned width) = 0;
    virtual void MmioWrite(uint64_t offset, uint32_t value, unsigned width) = 0;
};

// A bus master. Each has its own table of device-visible ranges, as an IOMMU domain does: common buffers
// of its DMA enablers are in its table only; memory whose physical address the driver took is in every
// table. kAnyRequester stands for a test acting as the device.
using DmaRequester = uint32_t;
constexpr DmaRequester kAnyRequester = 0;
DmaRequester CreateDmaRequester(const char* name);
void DeleteDmaRequester(DmaRequester requester);

// Decodes [physBase, physBase + length) to the handler. MmMapIoSpaceEx of a range inside it returns an
// address that only the register functions accept; a plain access through it faults. The function that owns
// a BAR is the bus master of its DMA: RequesterOfMmio finds it from an address the BAR decodes (0: none).
void RegisterMmio(uint64_t physBase, uint64_t length, MmioHandler* handler,
                  DmaRequester requester = kAnyRequester);
void UnregisterMmio(uint64_t physBase);
DmaRequester RequesterOfMmio(uint64_t physAddr);

// Who makes a device access: the bus master and its engine, named in a fault report.
struct DmaSource {
    DmaRequester requester;
    const char* engine;
};

// Host memory as the device reaches it: only device-visible ranges while they are allocated (common
// buffers, memory whose physical address the driver took, memory another model registered), and only
// inside the range. Freed ranges are quarantined: their addresses reach nothing for a while. A stray
// access is reported as a device fault (model::Violation) naming the address, the engine and the nearest
// range, and returns false. Payload copies are hidden from ThreadSanitizer.
bool DmaRead(const DmaSource& source, uint64_t physAddr, void* dst, size_t length);
bool DmaWrite(const DmaSource& source, uint64_t physAddr, const void* src, size_t length);
// Descriptor ownership words (naturally aligned, 32 bits): the device reads them with acquire and writes them
// with release ordering (atomically, as ThreadSanitizer sees it), so payload written before the word is
// seen by whoever sees the word.
bool DmaReadAcquire32(const DmaSource& source, uint64_t physAddr, uint32_t* value);
bool DmaWriteRelease32(const DmaSource& source, uint64_t physAddr, uint32_t value);
// The same as a test acting as the device.
bool DmaRead(uint64_t physAddr, void* dst, size_t length);
bool DmaWrite(uint64_t physAddr, const void* src, size_t length);
bool DmaReadAcquire32(uint64_t physAddr, uint32_t* value);
bool DmaWriteRelease32(uint64_t physAddr, uint32_t value);

// Interrupt inputs. The PnP model allocates one id per granted message, or one for the line, and puts it in
// the translated resources; the framework's interrupt object connects its service routine to that id.
using InterruptId = uint32_t;
InterruptId AllocateInterruptIds(unsigned count); // first of `count` consecutive ids
void FreeInterruptIds(InterruptId first, unsigned count);

// Device side. A message is delivered once per raise. A line is level-triggered: the ISR runs again while the
// line stays asserted, and an ISR that does not claim it leaves it to the other routines sharing it.
void RaiseInterrupt(InterruptId id);
void SetInterruptLine(InterruptId id, bool asserted);

// Framework side: the ISR runs on a processor's interrupt thread at `dirql` and returns whether it claimed
// the interrupt. Disconnect waits until a running ISR of that id has returned.
using ServiceRoutine = std::function<bool(InterruptId)>;
void ConnectInterrupt(InterruptId id, ServiceRoutine isr, uint8_t dirql);
void DisconnectInterrupt(InterruptId id);

} // namespace model
