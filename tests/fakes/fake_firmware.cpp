// The fake UEFI firmware behind the EFI stub's calling routines in host tests.
#include "tests/fakes/fake_firmware.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "efi/efi_main.h"
#include "efi/firmware_call.h"
#include "tests/fakes/fake_platform.h"

namespace fake_efi {

// The integers go in with the host's own byte order, so on a little-endian host the first three
// fields land as UEFI stores them: d1 0x9042a9de becomes the bytes de a9 42 90. The last eight
// bytes are copied in the order given. Handlers compare all 16 bytes with what the caller passes
// in memory.
guid make_guid(u32 d1, u16 d2, u16 d3, std::array<u8, 8> d4) {
    guid g{};
    std::memcpy(g.data(), &d1, 4);
    std::memcpy(g.data() + 4, &d2, 2);
    std::memcpy(g.data() + 6, &d3, 2);
    std::memcpy(g.data() + 8, d4.data(), 8);
    return g;
}

// UEFI Specification 2.10: 12.9 (GOP), the UGA draw protocol of earlier editions, 14.4 (PCI I/O), 12.4.
const guid graphics_output = make_guid(0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a});
const guid uga_draw = make_guid(0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39});
const guid pci_io = make_guid(0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a});
const guid console_out_device =
    make_guid(0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d});
// UEFI Specification 2.10: 9.1 (loaded image), 13.4 (simple file system), 13.5 (EFI_FILE_INFO).
const guid loaded_image = make_guid(0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b});
const guid simple_file_system =
    make_guid(0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b});
// Not a protocol: nothing installs it on a handle. It is the information type that file_get_info
// accepts, and another type gets unsupported.
const guid file_info = make_guid(0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b});

}  // namespace fake_efi

namespace {

using namespace fake_efi;

// The instance that the extern "C" entry points reach. reset() sets it, so the fake constructed or
// reset last answers.
fake_firmware* current = nullptr;

// 64-bit firmware keeps its memory above 4 GiB, so that every truncation to 32 bits shows.
constexpr u64 wide_arena_base = 0x120000000;
// Below 4 GiB, so that an arena address survives store_word on 32-bit firmware, which keeps only
// four bytes.
constexpr u64 narrow_arena_base = 0x7e000000;
// Gaps between function addresses; dispatch looks up the exact address, so a pointer that is off
// by a few bytes finds no function.
constexpr u64 function_stride = 16;
// Signature (8 bytes), then revision, header size, CRC and a reserved field (4 each). The size is
// the same for both widths, unlike that of the slots after it.
constexpr u64 table_header_size = 24;
constexpr u64 page = 4096;

// Boot services by their position after the table header (UEFI 2.10, 4.4).
struct boot_service_slot {
    // Used twice: build_tables picks the handler by this name, and the call log records it. A name
    // that none of the branches there tests for gets the ExitBootServices handler.
    const char* name;
    // Counted in natural words after the header: AllocatePages at 2 lies at 24 + 2 * 8 = 40 on
    // 64-bit firmware and at 24 + 2 * 4 = 32 on 32-bit firmware.
    u32 index;
};
constexpr boot_service_slot boot_service_slots[] = {
    {"AllocatePages", 2}, {"FreePages", 3},       {"GetMemoryMap", 4},      {"AllocatePool", 5},
    {"FreePool", 6},      {"HandleProtocol", 16}, {"LocateHandle", 19},     {"ExitBootServices", 26},
};
// Sizes the whole table, so the slots without a function here still lie inside memory that belongs
// to it.
constexpr u32 boot_services_count = 44;

}  // namespace

fake_firmware& firmware() {
    if (!current) throw std::logic_error("no fake firmware");
    return *current;
}

// The arena size is kept in arena_bytes because reset() builds the arena anew from it each time.
fake_firmware::fake_firmware(bool wide, u64 arena) : is_64bit(wide), arena_bytes(arena) { reset(); }

// Brings back the state of a new object. Addresses handed out before (handles, protocol instances,
// files, pool) are stale afterwards, because the arena starts again at its base.
void fake_firmware::reset() {
    reset_machine();
    memory_map.clear();
    // Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, so a caller has to step by the reported
    // size: the third descriptor is at offset 96, not 80.
    descriptor_size = 48;
    descriptor_version = 1;
    map_key = 0x4000;
    pool.clear();
    pages.clear();
    calls.clear();
    console.clear();
    misuse.clear();
    page_requests.clear();
    intercept = nullptr;
    exit_boot_refusals = 0;
    exited = false;
    part_copy_size = 0x2000;
    part_address = 0x5000000;
    volume.clear();
    open_volume_status = success;
    files.clear();
    opened.clear();
    read_requests.clear();
    functions.clear();
    gops.clear();
    ugas.clear();
    pci_devices.clear();
    handles.clear();

    arena_base = is_64bit ? wide_arena_base : narrow_arena_base;
    arena_size = arena_bytes;
    arena_next = arena_base;
    // Must come before build_tables, which writes its tables into this memory through bytes().
    machine().map_physical(arena_base, arena_size);
    // The 1 MiB below the arena holds 65536 addresses at a stride of 16 before they would run into
    // it.
    code_next = arena_base - 0x100000;  // function addresses, never mapped
    current = this;
    // Last, since it needs the mapped arena, the reset allocation pointers and the emptied
    // function and handle lists.
    build_tables();
}

fake_firmware::~fake_firmware() {
    // Destroying an older fake leaves a newer one in charge. No earlier fake is put back, so
    // firmware() throws until another is constructed or reset.
    if (current == this) current = nullptr;
}

// Hands out arena memory upwards and never takes any back; freeing pool or pages only removes
// their records. With arena_next at 0x120000005 and alignment 8 the result is 0x120000008. The
// alignment must not be zero.
u64 fake_firmware::allocate(u64 size, u64 alignment) {
    const u64 address = (arena_next + alignment - 1) / alignment * alignment;
    if (address + size > arena_base + arena_size) throw std::runtime_error("fake firmware memory exhausted");
    // A request for zero bytes still uses one, so that the next allocation gets another address;
    // pool, files and the protocol instances are keyed by address.
    arena_next = address + (size == 0 ? 1 : size);
    return address;
}

u8* fake_firmware::bytes(u64 address) const { return physical_bytes(address); }

// Reads 4 or 8 bytes by the firmware's width. The value starts at zero, so on a little-endian host
// a 4-byte read comes back zero-extended.
u64 fake_firmware::load_word(u64 address) const {
    u64 value = 0;
    std::memcpy(&value, bytes(address), word_size());
    return value;
}

// On 32-bit firmware the upper half is dropped: 0x120000000 would be stored as 0x20000000.
void fake_firmware::store_word(u64 address, u64 value) { std::memcpy(bytes(address), &value, word_size()); }

// Returns the address to store in a protocol or service table; dispatch finds the handler by it.
// Names need not be unique: each file adds its own "Read".
u64 fake_firmware::add_function(const std::string& name, service handler) {
    const u64 address = code_next;
    code_next += function_stride;
    functions[address] = {name, std::move(handler)};
    return address;
}

// For names shared by several instances this gives the first match in the order of the container.
// An unknown name throws, so a misspelt one cannot pass for an address.
u64 fake_firmware::function_address(const std::string& name) const {
    for (const auto& [address, entry] : functions)
        if (entry.name == name) return address;
    throw std::logic_error("no fake function " + name);
}

// Calls that intercept answered are included, because dispatch logs before it asks intercept.
std::vector<fake_call> fake_firmware::calls_to(const std::string& service) const {
    std::vector<fake_call> out;
    for (const fake_call& c : calls)
        if (c.service == service) out.push_back(c);
    return out;
}

// Units up to 0xff become one byte each, others a question mark, so the text can be compared with
// a plain string.
std::string fake_firmware::console_text() const {
    std::string out;
    for (char16_t u : console) out.push_back(u <= 0xff ? char(u) : '?');
    return out;
}

// The way of every firmware call: find the function by address, note misuse, log the call, let
// intercept answer, else run the handler. Misuse is only recorded and the call goes on, so a test
// has to look at the misuse list itself.
u64 fake_firmware::dispatch(bool native64, u64 function, const std::array<u64, 5>& args) {
    auto it = functions.find(function);
    if (it == functions.end()) {
        // Such a call has no name to log, so it shows up here and not in calls.
        misuse.push_back("call of an address that is no firmware function");
        return unsupported;
    }
    if (native64 != is_64bit) misuse.push_back(it->second.name + " called through the calling routine of the other width");
    if (exited) misuse.push_back(it->second.name + " called after ExitBootServices");
    calls.push_back({it->second.name, args});
    // The wanted address is passed through a pointer. It is read before intercept or the handler
    // runs, so refused requests are recorded too. It is 8 bytes wide on either firmware.
    if (it->second.name == "AllocatePages") {
        u64 address;
        std::memcpy(&address, bytes(args[3]), 8);
        page_requests.push_back(address);
    }
    // An empty answer means that intercept only watched, or changed some state, and the normal
    // handler still runs.
    if (intercept) {
        if (std::optional<u64> answer = intercept(calls.back())) return *answer;
    }
    return it->second.handler(args);
}

// Lays out the tables that the stub walks from system_table. The handlers capture this, so the
// object must stay at its address while they are registered.
void fake_firmware::build_tables() {
    const u64 w = word_size();
    image_handle = add_handle();

    // ConOut: Reset, OutputString.
    console_out = allocate(2 * w);
    // The second word of the protocol. The first, Reset, gets no function.
    store_word(console_out + w, add_function("OutputString", [this](const std::array<u64, 5>& a) {
                   if (a[0] != console_out) misuse.push_back("OutputString on another protocol instance");
                   for (u64 p = a[1];; p += 2) {
                       u16 unit;
                       std::memcpy(&unit, bytes(p), 2);
                       if (unit == 0) break;
                       console.push_back(char16_t(unit));
                   }
                   return success;
               }));

    boot_services = allocate(table_header_size + boot_services_count * w);
    for (const boot_service_slot& slot : boot_service_slots) {
        const std::string name = slot.name;
        service handler;
        if (name == "AllocatePages") {
            handler = [this](const std::array<u64, 5>& a) { return allocate_pages(a); };
        } else if (name == "FreePages") {
            handler = [this](const std::array<u64, 5>& a) {
                // The address is a UINT64, so a 32-bit caller passes it in two argument words and
                // the page count moves from the second place to the third.
                const u64 address = is_64bit ? a[0] : (a[0] | (a[1] << 32));
                const u64 count = is_64bit ? a[1] : a[2];
                auto p = pages.find(address);
                // Only a whole allocation can be freed, by its first address and its exact count.
                // A mismatch shows in the status alone, not in misuse.
                if (p == pages.end() || p->second != count) return invalid_parameter;
                pages.erase(p);
                return success;
            };
        } else if (name == "GetMemoryMap") {
            handler = [this](const std::array<u64, 5>& a) { return get_memory_map(a); };
        } else if (name == "AllocatePool") {
            handler = [this](const std::array<u64, 5>& a) {
                if (a[0] != loader_data) misuse.push_back("pool of a type other than EfiLoaderData");
                if (!is_64bit && a[1] > 0xffffffffu) misuse.push_back("pool size beyond the natural word");
                const u64 address = allocate(a[1]);
                // A fixed fill makes the contents the same in each run, whatever the arena held
                // there.
                std::memset(bytes(address), pool_fill, a[1]);
                // The size is kept for file_get_info, which checks the caller's buffer against it.
                pool[address] = a[1];
                store_word(a[2], address);
                return success;
            };
        } else if (name == "FreePool") {
            handler = [this](const std::array<u64, 5>& a) {
                // Erasing the record makes a second FreePool of the same address count as misuse.
                if (pool.erase(a[0]) == 0) {
                    misuse.push_back("FreePool of memory that is no live pool allocation");
                    return invalid_parameter;
                }
                return success;
            };
        } else if (name == "HandleProtocol") {
            handler = [this](const std::array<u64, 5>& a) { return handle_protocol(a); };
        } else if (name == "LocateHandle") {
            handler = [this](const std::array<u64, 5>& a) { return locate_handle(a); };
        } else {
            // ExitBootServices, the one name left. Only the image's own handle with the current
            // map key gets through.
            handler = [this](const std::array<u64, 5>& a) {
                if (a[0] != image_handle) return invalid_parameter;
                if (a[1] != map_key) return invalid_parameter;
                // With one refusal set, the call with key 0x4000 fails and the key becomes 0x4001.
                // A retry with the old key then fails at the check above without using up a
                // refusal; the caller has to fetch the map again.
                if (exit_boot_refusals > 0) {
                    --exit_boot_refusals;
                    ++map_key;  // the map changed under the caller
                    return invalid_parameter;
                }
                // From here on dispatch counts each further firmware call as misuse.
                exited = true;
                return success;
            };
        }
        store_word(boot_services + table_header_size + slot.index * w, add_function(name, handler));
    }

    // System table: header, vendor, revision, ConIn handle and protocol, ConOut handle and protocol,
    // StdErr handle and protocol, RuntimeServices, BootServices.
    const u64 con_out_offset = is_64bit ? 0x40 : 0x2c;
    // On 64-bit firmware the 4-byte revision is padded to 8, so ConOut is at 0x40 and BootServices
    // four pointers later at 0x60. With 4-byte pointers the same steps give 0x2c and 0x3c.
    const u64 boot_services_offset = is_64bit ? 0x60 : 0x3c;
    // Three words from that offset: BootServices itself, then the count and the pointer of the
    // configuration tables, which are not written here.
    system_table = allocate(boot_services_offset + 3 * w, 8);
    const u64 signature = 0x5453595320494249;  // "IBI SYST"
    std::memcpy(bytes(system_table), &signature, 8);
    store_word(system_table + con_out_offset, console_out);
    store_word(system_table + boot_services_offset, boot_services);
}

u64 fake_firmware::add_handle() {
    // The memory only gives the handle an address of its own; nothing is stored in it.
    const u64 handle = allocate(16);
    handles.push_back({handle, {}});
    return handle;
}

// Binds an interface to a handle; add_gop, add_uga and add_pci_io leave this to their caller.
// Installing the same protocol twice is not refused: handle_protocol then returns the first, and
// locate_handle lists the handle twice.
void fake_firmware::install(u64 handle, const guid& protocol, u64 interface) {
    for (auto& [h, protocols] : handles) {
        if (h == handle) {
            protocols.push_back({protocol, interface});
            return;
        }
    }
    throw std::logic_error("install on an unknown handle");
}

// The handle is unknown to later calls, so HandleProtocol on it returns invalid_parameter.
// Protocol instances it carried keep their memory and functions.
void fake_firmware::remove(u64 handle) {
    std::erase_if(handles, [handle](const auto& entry) { return entry.first == handle; });
}

u64 fake_firmware::locate_handle(const std::array<u64, 5>& a) {
    if (a[0] != 2) misuse.push_back("LocateHandle other than ByProtocol");
    guid protocol;
    std::memcpy(protocol.data(), bytes(a[1]), 16);
    std::vector<u64> found;
    for (const auto& [handle, protocols] : handles)
        for (const auto& [g, interface] : protocols)
            if (g == protocol) found.push_back(handle);
    // Returned before the size is touched, so the caller's size stays as it was.
    if (found.empty()) return not_found;
    const u64 need = found.size() * word_size();
    // The caller's size has to be read before the needed size overwrites it in the same place.
    const u64 have = load_word(a[3]);
    store_word(a[3], need);
    // The usual two calls: with three handles on 64-bit firmware, a size of 0 comes back as 24
    // with buffer_too_small, and the second call with 24 bytes gets the list.
    if (have < need || a[4] == 0) return buffer_too_small;
    for (size_t i = 0; i < found.size(); ++i) store_word(a[4] + i * word_size(), found[i]);
    return success;
}

u64 fake_firmware::handle_protocol(const std::array<u64, 5>& a) {
    guid protocol;
    std::memcpy(protocol.data(), bytes(a[1]), 16);
    for (const auto& [handle, protocols] : handles) {
        if (handle != a[0]) continue;
        for (const auto& [g, interface] : protocols) {
            if (g == protocol) {
                store_word(a[2], interface);
                return success;
            }
        }
        // A known handle without the protocol; an unknown handle falls through to
        // invalid_parameter. In both cases the caller's pointer is left unwritten.
        return unsupported;
    }
    return invalid_parameter;
}

u64 fake_firmware::get_memory_map(const std::array<u64, 5>& a) {
    const u64 need = memory_map.size() * descriptor_size;
    const u64 have = load_word(a[0]);
    store_word(a[0], need);
    // Only the needed size has been written so far. Key, stride and version are given on success
    // alone.
    if (have < need) return buffer_too_small;
    for (size_t i = 0; i < memory_map.size(); ++i) {
        const fake_memory_descriptor& d = memory_map[i];
        // EFI_MEMORY_DESCRIPTOR, cut to the stride when a test gives one shorter than the structure.
        u8 image[40] = {};
        // Type is followed by 4 bytes of padding, and the virtual start at offset 16 stays zero.
        std::memcpy(image, &d.type, 4);
        std::memcpy(image + 8, &d.start, 8);
        std::memcpy(image + 24, &d.pages, 8);
        std::memcpy(image + 32, &d.attribute, 8);
        u8* p = bytes(a[1] + i * descriptor_size);
        // Clears the whole stride first, so with 48 bytes the last 8, beyond the structure, read
        // as zero.
        std::memset(p, 0, descriptor_size);
        std::memcpy(p, image, std::min<u64>(descriptor_size, sizeof image));
    }
    store_word(a[2], map_key);
    store_word(a[3], descriptor_size);
    std::memcpy(bytes(a[4]), &descriptor_version, 4);
    return success;
}

u64 fake_firmware::allocate_pages(const std::array<u64, 5>& a) {
    if (a[0] != 2) misuse.push_back("AllocatePages other than AllocateAddress");
    if (a[1] != loader_data) misuse.push_back("pages of a type other than EfiLoaderData");
    if (!is_64bit && a[2] > 0xffffffffu) misuse.push_back("page count beyond the natural word");
    u64 address;
    std::memcpy(&address, bytes(a[3]), 8);
    const u64 count = a[2];
    // The bound keeps count * page at 2^52 or less, so only the addition in the next line can
    // wrap, which end < address catches.
    if (count == 0 || count > (u64(1) << 40)) return invalid_parameter;
    const u64 end = address + count * page;
    if (address % page != 0 || end < address) return invalid_parameter;
    bool inside = false;
    for (const fake_memory_descriptor& d : memory_map)
        inside |= d.type == conventional_memory && d.start <= address && end <= d.start + d.pages * page;
    // The range has to lie within a single conventional descriptor; one that spans two adjacent
    // descriptors is refused. Allocations do not alter memory_map, which is why the live ones are
    // checked separately below.
    if (!inside) return not_found;
    for (const auto& [start, n] : pages)
        if (address < start + n * page && start < end) return not_found;
    // Memory becomes mapped only when the request is granted, after all checks.
    machine().map_physical(address, count * page);
    pages[address] = count;
    return success;
}

// Builds an instance with one mode, which is also the current one. It is on no handle until
// install() puts it there.
u64 fake_firmware::add_gop(const fake_gop_mode& mode, u64 query_status) {
    const u64 w = word_size();
    const u64 gop = allocate(4 * w, 8);
    // The 8-byte frame buffer base falls at 24 after two u32 and two 8-byte words, or at 16 with
    // 4-byte words. With the size word after it the structure takes 40 or 28 bytes.
    const u64 mode_struct = allocate(is_64bit ? 40 : 28, 8);
    const u64 info = allocate(36, 4);
    const u32 info_words[9] = {0,
                               mode.width,
                               mode.height,
                               mode.pixel_format,
                               mode.masks[0],
                               mode.masks[1],
                               mode.masks[2],
                               mode.masks[3],
                               mode.pixels_per_scan_line};
    std::memcpy(bytes(info), info_words, sizeof info_words);
    // Mode structure: MaxMode, Mode, Info, SizeOfInfo, FrameBufferBase (u64, 8-aligned), FrameBufferSize.
    const u32 max_mode = mode.mode_number + 1;
    std::memcpy(bytes(mode_struct), &max_mode, 4);
    std::memcpy(bytes(mode_struct + 4), &mode.mode_number, 4);
    store_word(mode_struct + 8, info);
    store_word(mode_struct + 8 + w, 36);
    std::memcpy(bytes(mode_struct + (is_64bit ? 24 : 16)), &mode.frame_buffer_base, 8);
    // QueryMode, SetMode, Blt, Mode.
    store_word(gop, add_function("QueryMode", [this, gop](const std::array<u64, 5>& a) {
                   if (a[0] != gop) misuse.push_back("QueryMode on another instance");
                   // Looked up at each call, so the handler sees the entry stored in gops after it
                   // was registered.
                   const gop_instance& g = gops.at(gop);
                   if (g.query_status != success) return g.query_status;
                   if (a[1] != g.mode.mode_number) return invalid_parameter;
                   store_word(a[2], 36);
                   // The same information block that the mode structure points to; no copy is
                   // allocated for the caller.
                   store_word(a[3], g.information);
                   return success;
               }));
    store_word(gop + 3 * w, mode_struct);
    gops[gop] = {mode, query_status, info};
    return gop;
}

u64 fake_firmware::add_uga(u32 horizontal, u32 vertical, u64 status) {
    const u64 uga = allocate(3 * word_size(), 8);
    store_word(uga, add_function("GetMode", [this, uga](const std::array<u64, 5>& a) {
                   if (a[0] != uga) misuse.push_back("GetMode on another instance");
                   const uga_instance& u = ugas.at(uga);
                   if (u.status != success) return u.status;
                   // Width, height, 32 bits of colour depth and 60 Hz refresh, each a u32 whatever
                   // the width of the firmware.
                   const u32 values[4] = {u.horizontal, u.vertical, 32, 60};
                   for (int i = 0; i < 4; ++i) std::memcpy(bytes(a[1 + i]), &values[i], 4);
                   return success;
               }));
    ugas[uga] = {horizontal, vertical, status};
    return uga;
}

u64 fake_firmware::add_pci_io(const fake_pci_device& device) {
    const u64 w = word_size();
    // 18 function words, the 8-byte RomSize and the RomImage pointer. RomSize is thus at 144 on
    // 64-bit firmware and at 72 on 32-bit firmware.
    const u64 io = allocate(18 * w + 8 + w, 8);
    // Pci.Read (index 6), GetLocation (14), Attributes (15), then RomSize and RomImage.
    store_word(io + 6 * w, add_function("Pci.Read", [this, io](const std::array<u64, 5>& a) {
                   const fake_pci_device& d = pci_devices.at(io);
                   if (a[0] != io) misuse.push_back("Pci.Read on another instance");
                   if (a[1] != 1 || a[3] != 1) misuse.push_back("Pci.Read other than one 16-bit unit");
                   // Offset 0 is the vendor ID and offset 2 the device ID, each with a status of
                   // its own, so a test can let the first read succeed and the second fail. Other
                   // offsets use the second status and read as 0xffff.
                   const u64 status = a[2] == 0 ? d.vendor_read_status : d.device_id_read_status;
                   if (status != success) return status;
                   const u16 value = a[2] == 0 ? d.vendor : a[2] == 2 ? d.device_id : 0xffff;
                   std::memcpy(bytes(a[4]), &value, 2);
                   return success;
               }));
    store_word(io + 14 * w, add_function("GetLocation", [this, io](const std::array<u64, 5>& a) {
                   const fake_pci_device& d = pci_devices.at(io);
                   if (d.location_status != success) return d.location_status;
                   store_word(a[1], d.segment);
                   store_word(a[2], d.bus);
                   store_word(a[3], d.device);
                   store_word(a[4], d.function);
                   return success;
               }));
    store_word(io + 15 * w, add_function("Attributes", [this, io](const std::array<u64, 5>& a) {
                   const fake_pci_device& d = pci_devices.at(io);
                   if (a[1] != 0) misuse.push_back("Attributes other than the Get operation");
                   // UINT64 Attributes: one word on 64-bit firmware, two on 32-bit firmware.
                   const u64 result_pointer = is_64bit ? a[3] : a[4];
                   if (result_pointer == 0) {
                       misuse.push_back("Attributes without a result pointer in its place");
                       return invalid_parameter;
                   }
                   if (d.attributes_status != success) return d.attributes_status;
                   const u64 attributes = 0x4000;
                   std::memcpy(bytes(result_pointer), &attributes, 8);
                   return success;
               }));
    // The override lets the reported size differ from the bytes that are really there.
    const u64 rom_size = device.rom_size_override.value_or(device.rom.size());
    std::memcpy(bytes(io + 18 * w), &rom_size, 8);
    u64 rom_image = 0;
    // RomImage stays null for an empty ROM or when the test asks for it, even if RomSize is not
    // zero.
    if (!device.rom_image_null && !device.rom.empty()) {
        rom_image = allocate(device.rom.size());
        std::memcpy(bytes(rom_image), device.rom.data(), device.rom.size());
    }
    store_word(io + 18 * w + 8, rom_image);
    pci_devices[io] = device;
    return io;
}

// EFI_FILE_PROTOCOL (UEFI 2.10, 13.5): Revision (u64), Open, Close, Delete, Read, Write, GetPosition,
// SetPosition, GetInfo.
u64 fake_firmware::make_file(fake_open_file file) {
    const u64 w = word_size();
    // The revision and eight function words. Each open makes a new instance, so two opens of one
    // name have separate positions and closed states.
    const u64 self = allocate(8 + 8 * w, 8);
    store_word(self + 8, add_function("Open", [this, self](const std::array<u64, 5>& a) { return file_open(self, a); }));
    store_word(self + 8 + w, add_function("Close", [this, self](const std::array<u64, 5>& a) {
                   if (a[0] != self) return invalid_parameter;
                   fake_open_file& f = files.at(self);
                   if (f.closed) misuse.push_back("Close of a file that is closed");
                   // The entry stays in files, so that later use of the closed file can be
                   // recognised and open_files() can tell what was left open.
                   f.closed = true;
                   return success;
               }));
    store_word(self + 8 + 3 * w, add_function("Read", [this, self](const std::array<u64, 5>& a) { return file_read(self, a); }));
    store_word(self + 8 + 7 * w,
               add_function("GetInfo", [this, self](const std::array<u64, 5>& a) { return file_get_info(self, a); }));
    files[self] = std::move(file);
    return self;
}

// Gives a file that is open already, without a volume or a call of Open, so nothing is added to
// opened.
u64 fake_firmware::add_file(const std::string& content) { return make_file({.file = {.content = content}}); }

std::vector<u64> fake_firmware::open_files() const {
    std::vector<u64> out;
    // Directories made by OpenVolume are left out; only files still waiting for their Close are
    // listed.
    for (const auto& [self, f] : files)
        if (!f.closed && !f.is_root) out.push_back(self);
    return out;
}

u64 fake_firmware::file_open(u64 self, const std::array<u64, 5>& a) {
    if (a[0] != self) return invalid_parameter;
    if (!files.at(self).is_root) misuse.push_back("Open on a file that is no directory");
    // The open mode is a UINT64, passed by a 32-bit caller as a low and a high word.
    const u64 mode = is_64bit ? a[3] : a[3] | a[4] << 32;
    if (mode != 1) misuse.push_back("Open other than for reading");
    std::u16string name;
    for (u64 p = a[2];; p += 2) {
        u16 unit;
        std::memcpy(&unit, bytes(p), 2);
        if (unit == 0) break;
        name.push_back(char16_t(unit));
    }
    // Noted before the lookup, so names that were not found are in the list as well.
    opened.push_back(name);
    auto found = volume.find(name);
    if (found == volume.end()) return not_found;
    if (found->second.open_status != success) return found->second.open_status;
    // EFI_FILE_INFO: Size, FileSize, PhysicalSize, three EFI_TIMEs, Attribute, then the file name.
    const u64 info_need = 0x50 + 2 * (name.size() + 1);
    // The info size covers the fixed 0x50 bytes and the name with its terminator: a name of six
    // characters needs 0x50 + 2 * 7 = 94 bytes.
    store_word(a[1], make_file({.name = name, .file = found->second, .info_need = info_need,
                                .bigger_left = found->second.bigger_buffer_requests}));
    return success;
}

u64 fake_firmware::file_get_info(u64 self, const std::array<u64, 5>& a) {
    if (a[0] != self) return invalid_parameter;
    fake_open_file& f = files.at(self);
    if (f.closed) misuse.push_back("GetInfo on a file that is closed");
    guid type;
    std::memcpy(type.data(), bytes(a[1]), 16);
    if (type != file_info) return unsupported;
    const u64 have = load_word(a[2]);
    if (a[3] == 0) {
        // A call with a null buffer asks for the size. A test may have it fail with another status
        // than the usual buffer_too_small.
        if (f.file.size_query_status != buffer_too_small) return f.file.size_query_status;
    } else {
        auto live = pool.find(a[3]);
        // The buffer must be the start of a live pool allocation that is at least as large as the
        // size the caller claims.
        if (live == pool.end() || live->second < have) misuse.push_back("GetInfo into a buffer smaller than its size");
        // Makes a buffer that would have been enough too small: a caller offering the needed 94
        // bytes is told 118 instead. This repeats bigger_left times, so the caller has to loop
        // rather than ask just twice.
        if (f.bigger_left > 0 && have >= f.info_need) {
            --f.bigger_left;
            f.info_need += 24;
        }
    }
    if (a[3] == 0 || have < f.info_need) {
        store_word(a[2], f.info_need);
        return buffer_too_small;
    }
    if (f.file.info_status != success) return f.file.info_status;
    // Also provides the zero times and attributes and the terminator of the name, which is copied
    // below without one.
    std::memset(bytes(a[3]), 0, f.info_need);
    // A test may report a size that differs from the content; file_read still goes by the content.
    const u64 file_size = f.file.file_size.value_or(f.file.content.size());
    std::memcpy(bytes(a[3]), &f.info_need, 8);
    std::memcpy(bytes(a[3] + 8), &file_size, 8);
    std::memcpy(bytes(a[3] + 16), &file_size, 8);
    std::memcpy(bytes(a[3] + 0x50), f.name.data(), 2 * f.name.size());
    store_word(a[2], f.info_need);
    return success;
}

u64 fake_firmware::file_read(u64 self, const std::array<u64, 5>& a) {
    if (a[0] != self) return invalid_parameter;
    fake_open_file& f = files.at(self);
    if (f.closed) misuse.push_back("Read of a file that is closed");
    const u64 asked = load_word(a[1]);
    read_requests.push_back(asked);
    if (f.file.read_status != success) return f.file.read_status;
    const std::string& c = f.file.content;
    // The smallest of request, limit and rest: with 10 bytes of content, position 8, a limit of 4
    // and 16 asked, 2 bytes are read. At the end of the file this is 0, still with success.
    const u64 n = std::min({asked, f.file.read_limit, u64(c.size() - f.position)});
    const auto* range = machine().mapped_range(a[2]);
    // The whole target has to fit in the one mapped range that holds its start. A refused read
    // leaves the position where it was.
    if (n > 0 && (range == nullptr || a[2] + n > range->first + range->second.size())) {
        misuse.push_back("Read into memory that is not mapped");
        return invalid_parameter;
    }
    std::memcpy(bytes(a[2]), c.data() + f.position, n);
    f.position += n;
    // The caller learns of a short read only from this count; the status is success all the same.
    store_word(a[1], n);
    return success;
}

// The returned handle is what a loaded image takes as its device_handle, to lead from the image to
// its files.
u64 fake_firmware::add_volume() {
    const u64 handle = add_handle();
    const u64 w = word_size();
    // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: Revision (u64), OpenVolume.
    const u64 file_system = allocate(8 + w, 8);
    store_word(file_system + 8, add_function("OpenVolume", [this, file_system](const std::array<u64, 5>& a) {
                   if (a[0] != file_system) return invalid_parameter;
                   if (open_volume_status != success) return open_volume_status;
                   // Every OpenVolume makes a new root instance; file_open accepts only such a
                   // root without noting misuse.
                   store_word(a[1], make_file({.is_root = true}));
                   return success;
               }));
    install(handle, simple_file_system, file_system);
    return handle;
}

u64 fake_firmware::add_loaded_image(const fake_loaded_image& image) {
    // EFI_LOADED_IMAGE_PROTOCOL (UEFI 2.10, 9.1): Revision (u32), ParentHandle, SystemTable, DeviceHandle,
    // FilePath, Reserved, LoadOptionsSize (u32), LoadOptions, ImageBase, ImageSize, ...
    const u64 instance = allocate(is_64bit ? 0x60 : 0x34, 8);
    // Fields not set below, such as the parent handle and the file path, read as zero.
    std::memset(bytes(instance), 0, is_64bit ? 0x60 : 0x34);
    store_word(instance + (is_64bit ? 0x10 : 0x08), system_table);
    store_word(instance + (is_64bit ? 0x18 : 0x0c), image.device_handle);
    std::memcpy(bytes(instance + (is_64bit ? 0x30 : 0x18)), &image.load_options_size, 4);
    store_word(instance + (is_64bit ? 0x38 : 0x1c), image.load_options);
    store_word(instance + (is_64bit ? 0x40 : 0x20), image.image_base);
    // Goes on the image's own handle, which build_tables made. A test that wants a missing
    // protocol does not call this function.
    install(image_handle, loaded_image, instance);
    return instance;
}

// The flag tells dispatch which routine was used, to be compared with the firmware's width. Five
// arguments are always passed on, and handlers look only at those their service has.
extern "C" efi_status efi_call_native64(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    return firmware().dispatch(true, function, {a1, a2, a3, a4, a5});
}

extern "C" efi_status efi_call_mixed32(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    return firmware().dispatch(false, function, {a1, a2, a3, a4, a5});
}

// Read from the current fake at each call, so a test can change it at any time; without a fake
// this throws.
u64 efi_part_copy_size() { return firmware().part_copy_size; }

u64 efi_part_address() { return firmware().part_address; }

// In the image the entries (efi/entries.S) own this global; host tests set it as the entries would.
extern "C" {
u64 active_service_record = 0;
}
