// Kxdr_Marshal and Kxdr_Unmarshal (with Kxdr_Free) of an order-like nested structure (header scalars,
// texts, a nested address, an array of 20 line structures, a byte blob), against libtirpc's xdr_* routines
// coding the same in-memory data: encoding into a reused fixed buffer (libtirpc's cheapest case) and
// decoding with xdr_free. Prints the speed ratio libtirpc time / Kxdr time for each direction (goal >= 1.0).
#include <benchmark/benchmark.h>
#include <rpc/xdr.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "lib/dynxdr/kxdr.h"

namespace {

// Builds one order (scalar header, two strings, an Address, 20 Lines behind a LineList, a 64-byte
// Blob) and times encoding and decoding it two ways: through Kxdr field descriptors and through
// hand-written libtirpc filters. The Kxdr side describes each struct as a table of typed fields at
// offsetof positions. Array descriptors with get, set and release callbacks let the library read,
// build and free LineList and Blob. The libtirpc side walks the same structs with xdr_* calls
// chained by &&. makeOrder builds the data once per benchmark and freeOrder tears it down through
// Kxdr_Free, so both libraries code identical memory.
struct Address {
  char* street;
  char* city;
  char* postcode;
  int32_t country;
};

struct Line {
  int32_t quantity;
  int64_t partId;
  double price;
  char* partNumber;
  char* description;
};

// The list owns both the pointer array and every Line it points to, as linesRelease frees each of
// them.
struct LineList {
  uint32_t count;
  Line** items;
};

struct Blob {
  uint32_t count;
  char* bytes;
};

struct Order {
  int32_t id;
  uint32_t flags;
  int64_t timestamp;
  double total;
  char* customer;
  char* reference;
  Address* address;
  LineList* lines;
  Blob* blob;
};

// ---- Kxdr descriptors

template <typename T>
void* allocStruct(const Kxdr_StructDesc*) {
  // Zero-filled, so every pointer member starts null and every number starts at zero.
  return std::calloc(1, sizeof(T));
}
// Hands the struct's members to Kxdr_Free with the descriptor's field table first, since those
// members are read out of s, and only then frees s itself.
void releaseStruct(void* s, const Kxdr_StructDesc* desc) {
  Kxdr_Free(s, desc->fields);
  std::free(s);
}

// Each entry gives a type, a number, the member's offset and a union that only STRUCT and ARRAY
// entries fill; a KXDR_TYPE_END entry closes the table.
const Kxdr_Field kAddressFields[] = {
    {KXDR_TYPE_STRING, 1, offsetof(Address, street), {}},
    {KXDR_TYPE_STRING, 2, offsetof(Address, city), {}},
    {KXDR_TYPE_STRING, 3, offsetof(Address, postcode), {}},
    {KXDR_TYPE_INT32, 4, offsetof(Address, country), {}},
    {KXDR_TYPE_END, 0, 0, {}},
};
const Kxdr_StructDesc kAddressDesc = {allocStruct<Address>, releaseStruct, kAddressFields};

const Kxdr_Field kLineFields[] = {
    {KXDR_TYPE_INT32, 1, offsetof(Line, quantity), {}},
    {KXDR_TYPE_INT64, 2, offsetof(Line, partId), {}},
    {KXDR_TYPE_DOUBLE, 3, offsetof(Line, price), {}},
    {KXDR_TYPE_STRING, 4, offsetof(Line, partNumber), {}},
    {KXDR_TYPE_STRING, 5, offsetof(Line, description), {}},
    {KXDR_TYPE_END, 0, 0, {}},
};
const Kxdr_StructDesc kLineDesc = {allocStruct<Line>, releaseStruct, kLineFields};

// Exposes the list's own Line* array without copying, so the elements are pointers, matching the
// STRUCT element type of kLinesDesc.
int linesGet(const void* container, void** elements, uint32_t* count) {
  auto* list = static_cast<const LineList*>(container);
  *elements = list->items;
  *count = list->count;
  return KXDR_OK;
}
// Takes over the elements (set keeps copies of the pointers).
int linesSet(void** member, const void* elements, uint32_t count, uint32_t size) {
  // calloc leaves items null when count is 0, so linesRelease then frees a null pointer.
  auto* list = static_cast<LineList*>(std::calloc(1, sizeof(LineList)));
  list->count = count;
  if (count) {
    // Copies count * size bytes; with size = sizeof(Line*) and count 20 on a 64-bit build that is
    // 160 bytes of pointers, not the Lines. The size_t cast keeps the product from wrapping in 32
    // bits.
    list->items = static_cast<Line**>(std::malloc(static_cast<size_t>(count) * size));
    std::memcpy(list->items, elements, static_cast<size_t>(count) * size);
  }
  *member = list;
  return KXDR_OK;
}
void linesRelease(void* container, const Kxdr_ArrayDesc*) {
  auto* list = static_cast<LineList*>(container);
  // Each Line goes through its own descriptor, which frees its two strings and then the Line,
  // before the pointer array and the list go.
  for (uint32_t i = 0; i < list->count; i++) releaseStruct(list->items[i], &kLineDesc);
  std::free(list->items);
  std::free(list);
}
const Kxdr_ArrayDesc kLinesDesc = {
    KXDR_TYPE_STRUCT, 0, {.structDesc = &kLineDesc}, linesGet, linesSet, nullptr, linesRelease};

int blobGet(const void* container, void** elements, uint32_t* count) {
  auto* blob = static_cast<const Blob*>(container);
  *elements = blob->bytes;
  *count = blob->count;
  return KXDR_OK;
}
// The element size is ignored because each element is one char; the bytes are copied, so the
// caller may free its buffer at once, as makeOrder's vector is.
int blobSet(void** member, const void* elements, uint32_t count, uint32_t) {
  auto* blob = static_cast<Blob*>(std::calloc(1, sizeof(Blob)));
  blob->count = count;
  if (count) {
    blob->bytes = static_cast<char*>(std::malloc(count));
    std::memcpy(blob->bytes, elements, count);
  }
  *member = blob;
  return KXDR_OK;
}
// With count 0 bytes stays null from calloc, and free does nothing with it.
void blobRelease(void* container, const Kxdr_ArrayDesc*) {
  std::free(static_cast<Blob*>(container)->bytes);
  std::free(container);
}
const Kxdr_ArrayDesc kBlobDesc = {KXDR_TYPE_CHAR, 0, {}, blobGet, blobSet, nullptr, blobRelease};

const Kxdr_Field kOrderFields[] = {
    {KXDR_TYPE_INT32, 1, offsetof(Order, id), {}},
    {KXDR_TYPE_UINT32, 2, offsetof(Order, flags), {}},
    {KXDR_TYPE_INT64, 3, offsetof(Order, timestamp), {}},
    {KXDR_TYPE_DOUBLE, 4, offsetof(Order, total), {}},
    {KXDR_TYPE_STRING, 5, offsetof(Order, customer), {}},
    {KXDR_TYPE_STRING, 6, offsetof(Order, reference), {}},
    {KXDR_TYPE_STRUCT, 7, offsetof(Order, address), {.structDesc = &kAddressDesc}},
    {KXDR_TYPE_ARRAY, 8, offsetof(Order, lines), {.arrayDesc = &kLinesDesc}},
    {KXDR_TYPE_ARRAY, 9, offsetof(Order, blob), {.arrayDesc = &kBlobDesc}},
    {KXDR_TYPE_END, 0, 0, {}},
};

// ---- The same data through libtirpc

constexpr u_int kNoLimit = ~0u;

// && stops at the first filter that fails, so a short buffer or bad length ends the whole struct
// with false.
bool_t xdrAddress(XDR* x, Address* a) {
  return xdr_string(x, &a->street, kNoLimit) && xdr_string(x, &a->city, kNoLimit) &&
         xdr_string(x, &a->postcode, kNoLimit) && xdr_int32_t(x, &a->country);
}

bool_t xdrLine(XDR* x, Line* l) {
  return xdr_int32_t(x, &l->quantity) && xdr_int64_t(x, &l->partId) && xdr_double(x, &l->price) &&
         xdr_string(x, &l->partNumber, kNoLimit) && xdr_string(x, &l->description, kNoLimit);
}

// xdr_pointer writes a presence flag before the Line; when decoding into a null pointer it
// allocates sizeof(Line) first.
bool_t xdrLinePointer(XDR* x, Line** l) {
  return xdr_pointer(x, reinterpret_cast<char**>(l), sizeof(Line), reinterpret_cast<xdrproc_t>(xdrLine));
}

// xdr_array codes the count and then each Line* slot through xdrLinePointer, so each line carries
// its own presence flag; the element size is that of a pointer because the array holds pointers.
bool_t xdrLineList(XDR* x, LineList* list) {
  return xdr_array(x, reinterpret_cast<char**>(&list->items), &list->count, kNoLimit, sizeof(Line*),
                   reinterpret_cast<xdrproc_t>(xdrLinePointer));
}

// xdr_bytes writes the count and then the bytes, padded to a multiple of four.
bool_t xdrBlob(XDR* x, Blob* b) {
  return xdr_bytes(x, &b->bytes, &b->count, kNoLimit);
}

// Members go in declaration order, the same order as kOrderFields; the three pointer members are
// coded as optional, each behind a presence flag.
bool_t xdrOrder(XDR* x, Order* o) {
  return xdr_int32_t(x, &o->id) && xdr_uint32_t(x, &o->flags) && xdr_int64_t(x, &o->timestamp) &&
         xdr_double(x, &o->total) && xdr_string(x, &o->customer, kNoLimit) &&
         xdr_string(x, &o->reference, kNoLimit) &&
         xdr_pointer(x, reinterpret_cast<char**>(&o->address), sizeof(Address),
                     reinterpret_cast<xdrproc_t>(xdrAddress)) &&
         xdr_pointer(x, reinterpret_cast<char**>(&o->lines), sizeof(LineList),
                     reinterpret_cast<xdrproc_t>(xdrLineList)) &&
         xdr_pointer(x, reinterpret_cast<char**>(&o->blob), sizeof(Blob),
                     reinterpret_cast<xdrproc_t>(xdrBlob));
}

// ---- Sample data

char* text(const std::string& s) {
  // A malloc'd copy, so the order owns each string and its teardown can free it.
  return strdup(s.c_str());
}

Order* makeOrder() {
  // calloc zeroes the order, so the members not set below start null.
  auto* o = static_cast<Order*>(std::calloc(1, sizeof(Order)));
  o->id = 42017;
  o->flags = 0x15;
  o->timestamp = 1765700000123;
  o->total = 1234.56;
  o->customer = text("Autohaus Nordstadt GmbH");
  o->reference = text("Q-2026-000481 workshop");
  o->address = static_cast<Address*>(std::calloc(1, sizeof(Address)));
  o->address->street = text("Industriestrasse 14");
  o->address->city = text("Braunschweig");
  o->address->postcode = text("38108");
  o->address->country = 49;
  std::vector<Line*> lines;
  // For i = 5: quantity 5 % 4 + 1 = 2, partId 900000000 + 39595 = 900039595, price 17.5,
  // part-number suffix 105.
  for (int i = 0; i < 20; i++) {
    auto* l = static_cast<Line*>(std::calloc(1, sizeof(Line)));
    l->quantity = i % 4 + 1;
    l->partId = 900000000 + i * 7919;
    l->price = 12.5 + i;
    l->partNumber = text("1K0-615-301-" + std::to_string(100 + i));
    l->description = text("Brake disc, ventilated, front axle " + std::to_string(i));
    lines.push_back(l);
  }
  // linesSet takes over the 20 Line pointers; the vector held only pointers, so it can go out of
  // scope.
  linesSet(reinterpret_cast<void**>(&o->lines), lines.data(), 20, sizeof(Line*));
  std::vector<char> blob(64);
  // i * 37 wraps when stored as char: i = 7 gives 259, stored as 3.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<char>(i * 37);
  blobSet(reinterpret_cast<void**>(&o->blob), blob.data(), 64, 1);
  return o;
}

void freeOrder(Order* o) {
  // Kxdr_Free releases the members kOrderFields describes; the Order block itself is freed
  // afterwards, as in releaseStruct.
  Kxdr_Free(o, kOrderFields);
  std::free(o);
}

void BM_Kxdr_Marshal(benchmark::State& state) {
  // Each iteration gets a fresh buffer from Kxdr_Marshal and returns it through Kxdr_FreeBuffer,
  // so that allocation counts in the time, unlike the reused buffer on the libtirpc side.
  Order* o = makeOrder();
  size_t bytes = 0;
  for (auto _ : state) {
    void* buffer;
    size_t length;
    if (Kxdr_Marshal(o, kOrderFields, &buffer, &length) != KXDR_OK) state.SkipWithError("marshal failed");
    benchmark::DoNotOptimize(buffer);
    // wire_bytes keeps the last iteration's encoded length.
    bytes = length;
    Kxdr_FreeBuffer(buffer);
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  freeOrder(o);
}

void BM_Tirpc_Marshal(benchmark::State& state) {
  Order* o = makeOrder();
  // One 16 KiB buffer reused by every iteration; an order that encodes larger makes xdrOrder fail.
  std::vector<char> buffer(16384);
  size_t bytes = 0;
  for (auto _ : state) {
    XDR x;
    // Creating the stream anew each iteration resets the position to zero, so xdr_getpos gives
    // this encode's size.
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    if (!xdrOrder(&x, o)) state.SkipWithError("encode failed");
    bytes = xdr_getpos(&x);
    benchmark::DoNotOptimize(buffer.data());
    xdr_destroy(&x);
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  freeOrder(o);
}

void BM_Kxdr_Unmarshal(benchmark::State& state) {
  Order* o = makeOrder();
  void* buffer;
  size_t length;
  // Encoded once, outside the timed loop, so only decoding is measured.
  Kxdr_Marshal(o, kOrderFields, &buffer, &length);
  for (auto _ : state) {
    // Zeroed so decoding starts from null members; back lives on the stack, so only its members
    // are freed each round.
    Order back = {};
    if (Kxdr_Unmarshal(&back, kOrderFields, buffer, length) != KXDR_OK)
      state.SkipWithError("unmarshal failed");
    benchmark::DoNotOptimize(back.lines);
    Kxdr_Free(&back, kOrderFields);
  }
  Kxdr_FreeBuffer(buffer);
  freeOrder(o);
}

void BM_Tirpc_Unmarshal(benchmark::State& state) {
  Order* o = makeOrder();
  std::vector<char> buffer(16384);
  XDR enc;
  xdrmem_create(&enc, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  // The same single encode into the fixed buffer, done before timing.
  xdrOrder(&enc, o);
  u_int length = xdr_getpos(&enc);
  xdr_destroy(&enc);
  for (auto _ : state) {
    // Must start zeroed: when decoding, xdr_string and xdr_pointer allocate only for null targets,
    // and otherwise write into whatever memory the pointer names.
    Order back = {};
    XDR x;
    // The decode stream is bounded by exactly the encoded length.
    xdrmem_create(&x, buffer.data(), length, XDR_DECODE);
    if (!xdrOrder(&x, &back)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.lines);
    xdr_destroy(&x);
    // Runs xdrOrder in XDR_FREE mode, releasing what decoding allocated while leaving back's own
    // storage alone.
    xdr_free(reinterpret_cast<xdrproc_t>(xdrOrder), reinterpret_cast<char*>(&back));
  }
  freeOrder(o);
}

BENCHMARK(BM_Kxdr_Marshal);
BENCHMARK(BM_Tirpc_Marshal);
BENCHMARK(BM_Kxdr_Unmarshal);
BENCHMARK(BM_Tirpc_Unmarshal);

}  // namespace

int main(int argc, char** argv) {
  // Passes a title and the two name prefixes, BM_Kxdr_ and BM_Tirpc_, to runWithRatios.
  return benchsupport::runWithRatios(
      argc, argv, {"speed ratio libtirpc time / Kxdr time (goal >= 1.0)", "BM_Kxdr_", "BM_Tirpc_", true});
}
