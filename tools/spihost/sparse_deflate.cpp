#include "tools/spihost/sparse_deflate.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace spihost {

namespace {

constexpr size_t kWindow = 32768; // how far back a match may reach
constexpr size_t kShortest = 3, kLongest = 258;
// A match of the shortest length this far back or more costs more than its literals.
constexpr size_t kShortestFarthest = 4096;
constexpr unsigned kHashBits = 15;
// Candidates tried at a place before the longest so far is taken. Only places near a
// value other than zero are indexed, so a chain this long reaches many rows back.
constexpr unsigned kChainDepth = 96;
constexpr size_t kBlockTokens = 32768; // tokens a block, each block its own codes

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The first byte at or after `from` and before `to` that is not zero; `to` when none is.
size_t next_nonzero(const uint8_t *in, size_t from, size_t to) {
    // 32 bytes a step while they are all zero, then 8, then one.
    while (from + 32 <= to) {
        uint64_t w[4];
        memcpy(w, in + from, 32);
        if (w[0] | w[1] | w[2] | w[3]) break;
        from += 32;
    }
    while (from + 8 <= to) {
        uint64_t word;
        memcpy(&word, in + from, 8);
        if (word) break;
        from += 8;
    }
    while (from < to && !in[from]) ++from;
    return from;
}

// How many bytes at `a` and `b` agree, up to `limit`.
size_t common(const uint8_t *a, const uint8_t *b, size_t limit) {
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + n, 8);
        memcpy(&y, b + n, 8);
        if (x != y) break;
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// A literal byte (distance 0) or a match of `length` bytes `distance` back.
struct Token {
    uint16_t length;
    uint16_t distance;
};

// The places indexed so far, by the hash of the four bytes there; only places whose four
// bytes are not all zero.
class Index {
public:
    explicit Index(const uint8_t *in, size_t size)
        : in_(in), size_(size), head_(size_t(1) << kHashBits, -1), previous_(kWindow, -1) {}

    // Indexes the places from `from` to `to` whose four bytes hold a value other than
    // zero: the four places before each such value and the value's own.
    void add(size_t from, size_t to) {
        const size_t last = size_ >= 4 ? std::min(to, size_ - 3) : 0; // places with four bytes
        size_t at = std::max(from, next_);
        while (at < last) {
            const size_t value = next_nonzero(in_, at, std::min(size_, last + 3));
            const size_t first = std::max(at, value >= 3 ? value - 3 : 0);
            if (first >= last) break;
            const size_t end = std::min(value + 1, last);
            for (size_t p = first; p < end; ++p) {
                int32_t &head = head_[hash(p)];
                previous_[p & (kWindow - 1)] = head;
                head = static_cast<int32_t>(p);
            }
            at = end;
        }
        next_ = std::max(next_, to);
    }

    // The longest match for the bytes at `at` against the places indexed at `anchor`'s
    // hash, `anchor - at` bytes on: a candidate place c there means a match starting at
    // `at - (anchor - c)`. Answers the length (0 when none is useful) and the distance.
    size_t longest(size_t at, size_t anchor, size_t best, size_t *distance) const {
        if (anchor + 4 > size_) return best;
        const size_t limit = std::min(kLongest, size_ - at);
        const uint32_t wanted = load32(in_ + anchor);
        int32_t c = head_[hash(anchor)];
        for (unsigned tries = 0; c >= 0 && tries < kChainDepth; ++tries) {
            const size_t place = static_cast<size_t>(c);
            const size_t d = anchor - place;
            if (place >= anchor || d > kWindow) break;
            c = previous_[place & (kWindow - 1)];
            if (d > at || load32(in_ + place) != wanted) continue;
            const uint8_t *from = in_ + at - d;
            if (best && (best >= limit || from[best] != in_[at + best])) continue;
            const size_t length = common(from, in_ + at, limit);
            if (length > best) {
                best = length;
                *distance = d;
                if (length >= limit) break;
            }
        }
        return best;
    }

private:
    size_t hash(size_t at) const { return (load32(in_ + at) * 2654435761u) >> (32 - kHashBits); }

    const uint8_t *in_;
    size_t size_;
    size_t next_ = 0; // places before it are indexed
    std::vector<int32_t> head_;
    std::vector<int32_t> previous_; // the place before, by place modulo the window
};

// The matches and literals for the bytes from `from` to `size`, greedily: the longest
// match at each place, reaching back before `from` as far as the window does. A place in
// a run of zero takes a match one back for the run, or a match that runs on past the
// run's end, found among the places indexed where the run ends.
std::vector<Token> parse(const uint8_t *in, size_t from, size_t size) {
    std::vector<Token> tokens;
    Index index(in, size);
    index.add(from - std::min(from, kWindow), from);
    size_t at = from;
    while (at < size) {
        size_t length = 0, distance = 0;
        if (at + 4 <= size && load32(in + at) == 0) {
            const size_t run_end = next_nonzero(in, at, size);
            if (at > 0 && in[at - 1] == 0) length = std::min(run_end - at, kLongest), distance = 1;
            if (run_end - at < kLongest) length = index.longest(at, run_end, length, &distance);
        } else if (at + 4 <= size) {
            length = index.longest(at, at, 0, &distance);
        }
        if (length < kShortest || (length == kShortest && distance >= kShortestFarthest)) {
            tokens.push_back(Token{in[at], 0});
            index.add(at, at + 1);
            ++at;
            continue;
        }
        tokens.push_back(Token{static_cast<uint16_t>(length), static_cast<uint16_t>(distance)});
        index.add(at, at + length);
        at += length;
    }
    return tokens;
}

// Deflate's length and distance codes: each code's first value and its extra bits.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a block's header gives the code lengths' own code lengths.
constexpr uint8_t kLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr size_t kEndOfBlock = 256;

// Each length's code, and each distance's by a table of two halves: distances up to 256
// one by one, farther ones 128 at a time (each code for distances over 256 starts one
// past a multiple of 128).
struct CodeTables {
    uint8_t length[kLongest + 1];
    uint8_t distance[512];
    CodeTables() {
        for (unsigned c = 0; c < 29; ++c)
            for (unsigned l = kLengthBase[c]; l <= kLongest && (c == 28 || l < kLengthBase[c + 1]); ++l)
                length[l] = static_cast<uint8_t>(c);
        for (unsigned c = 0; c < 30; ++c) {
            const unsigned end = c == 29 ? 32769 : kDistanceBase[c + 1];
            for (unsigned d = kDistanceBase[c]; d < end; ++d) {
                if (d <= 256) distance[d - 1] = static_cast<uint8_t>(c);
                else distance[256 + ((d - 1) >> 7)] = static_cast<uint8_t>(c);
            }
        }
    }
    unsigned length_code(size_t l) const { return length[l]; }
    unsigned distance_code(size_t d) const { return d <= 256 ? distance[d - 1] : distance[256 + ((d - 1) >> 7)]; }
};

const CodeTables &code_tables() {
    static const CodeTables tables;
    return tables;
}

// Writes bits from the lowest up, as deflate packs them.
class Bits {
public:
    explicit Bits(std::vector<uint8_t> &out) : out_(out) {}
    void put(uint32_t bits, unsigned count) {
        pending_ |= uint64_t(bits) << held_;
        held_ += count;
        while (held_ >= 8) {
            out_.push_back(static_cast<uint8_t>(pending_));
            pending_ >>= 8;
            held_ -= 8;
        }
    }
    void finish() {
        if (held_) put(0, 8 - held_);
    }

private:
    std::vector<uint8_t> &out_;
    uint64_t pending_ = 0;
    unsigned held_ = 0;
};

// A prefix code for `n` symbols of the given counts, no code longer than `limit` bits:
// Huffman's, its longest codes shortened when over the limit. At least two symbols get a
// code, so that the code is complete, as decoders want it.
struct Code {
    uint8_t length[288] = {};
    uint16_t bits[288] = {}; // reversed, to be written from the lowest bit up
};

void build_code(uint32_t *count, size_t n, unsigned limit, Code *code) {
    size_t used = 0;
    for (size_t s = 0; s < n; ++s) used += count[s] != 0;
    for (size_t s = 0; used < 2 && s < n; ++s)
        if (!count[s]) count[s] = 1, ++used;
    // Symbols by count, least first; Huffman's tree by the two-queue method, each node
    // its parent.
    uint16_t order[288];
    size_t m = 0;
    for (size_t s = 0; s < n; ++s)
        if (count[s]) order[m++] = static_cast<uint16_t>(s);
    std::stable_sort(order, order + m, [&](uint16_t a, uint16_t b) { return count[a] < count[b]; });
    uint64_t weight[2 * 288];
    uint16_t parent[2 * 288];
    for (size_t i = 0; i < m; ++i) weight[i] = count[order[i]];
    size_t leaf = 0, inner = m, made = m;
    auto take = [&]() -> size_t {
        if (leaf < m && (inner == made || weight[leaf] <= weight[inner])) return leaf++;
        return inner++;
    };
    while (made < 2 * m - 1) {
        const size_t a = take(), b = take();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = static_cast<uint16_t>(made);
        ++made;
    }
    // Depths from the root down (a parent comes after its children), and how many leaves
    // are at each depth.
    unsigned depth[2 * 288];
    depth[made - 1] = 0;
    unsigned at_length[64] = {};
    for (size_t i = made - 1; i-- > 0;) {
        depth[i] = depth[parent[i]] + 1;
        if (i < m) ++at_length[std::min(depth[i], 63u)];
    }
    // Over the limit: the longest codes go to the limit, and the code is made complete
    // again by moving codes one longer, each move taking one unit of 2^-limit.
    for (unsigned l = limit + 1; l < 64; ++l) at_length[limit] += at_length[l], at_length[l] = 0;
    uint64_t total = 0;
    for (unsigned l = 1; l <= limit; ++l) total += uint64_t(at_length[l]) << (limit - l);
    while (total > (uint64_t(1) << limit)) {
        --at_length[limit];
        for (unsigned l = limit - 1; l > 0; --l)
            if (at_length[l]) {
                --at_length[l];
                at_length[l + 1] += 2;
                break;
            }
        --total;
    }
    // The least frequent symbols take the longest codes.
    size_t next = 0;
    for (unsigned l = limit; l > 0; --l)
        for (unsigned k = 0; k < at_length[l]; ++k) code->length[order[next++]] = static_cast<uint8_t>(l);
    // Canonical codes, in order of length then symbol, bit-reversed.
    uint16_t first[17] = {};
    unsigned per_length[17] = {};
    for (size_t s = 0; s < n; ++s) ++per_length[code->length[s]];
    per_length[0] = 0;
    for (unsigned l = 1, c = 0; l <= 16; ++l) {
        c = (c + per_length[l - 1]) << 1;
        first[l] = static_cast<uint16_t>(c);
    }
    for (size_t s = 0; s < n; ++s) {
        const unsigned l = code->length[s];
        if (!l) continue;
        unsigned c = first[l]++, reversed = 0;
        for (unsigned i = 0; i < l; ++i, c >>= 1) reversed = (reversed << 1) | (c & 1);
        code->bits[s] = static_cast<uint16_t>(reversed);
    }
}

// One block with codes of its own (deflate's dynamic block) for `count` tokens.
void write_block(const Token *tokens, size_t count, bool last, Bits &bits) {
    const CodeTables &codes = code_tables();
    uint32_t literal_count[286] = {}, distance_count[30] = {};
    for (size_t i = 0; i < count; ++i) {
        const Token &t = tokens[i];
        if (!t.distance) {
            ++literal_count[t.length];
        } else {
            ++literal_count[257 + codes.length_code(t.length)];
            ++distance_count[codes.distance_code(t.distance)];
        }
    }
    literal_count[kEndOfBlock] = 1;
    Code literals, distances;
    build_code(literal_count, 286, 15, &literals);
    build_code(distance_count, 30, 15, &distances);
    size_t literal_codes = 286, distance_codes = 30;
    while (literal_codes > 257 && !literals.length[literal_codes - 1]) --literal_codes;
    while (distance_codes > 1 && !distances.length[distance_codes - 1]) --distance_codes;

    // The code lengths, both codes' one after the other, in runs: 16 repeats the last
    // length 3 to 6 times, 17 and 18 give 3 to 10 and 11 to 138 zeros.
    uint8_t lengths[286 + 30];
    memcpy(lengths, literals.length, literal_codes);
    memcpy(lengths + literal_codes, distances.length, distance_codes);
    const size_t total = literal_codes + distance_codes;
    struct Run {
        uint8_t symbol, extra;
    };
    Run runs[286 + 30];
    size_t run_count = 0;
    uint32_t run_symbol_count[19] = {};
    for (size_t i = 0; i < total;) {
        const uint8_t v = lengths[i];
        size_t same = 1;
        while (i + same < total && lengths[i + same] == v) ++same;
        i += same;
        if (v == 0) {
            while (same >= 11) {
                const size_t r = std::min<size_t>(same, 138);
                runs[run_count++] = Run{18, static_cast<uint8_t>(r - 11)};
                same -= r;
            }
            if (same >= 3) runs[run_count++] = Run{17, static_cast<uint8_t>(same - 3)}, same = 0;
        } else {
            runs[run_count++] = Run{v, 0};
            --same;
            while (same >= 3) {
                const size_t r = std::min<size_t>(same, 6);
                runs[run_count++] = Run{16, static_cast<uint8_t>(r - 3)};
                same -= r;
            }
        }
        while (same--) runs[run_count++] = Run{v, 0};
    }
    for (size_t i = 0; i < run_count; ++i) ++run_symbol_count[runs[i].symbol];
    Code length_code;
    build_code(run_symbol_count, 19, 7, &length_code);
    size_t length_codes = 19;
    while (length_codes > 4 && !length_code.length[kLengthOrder[length_codes - 1]]) --length_codes;

    bits.put(last ? 1 : 0, 1);
    bits.put(2, 2); // codes of its own
    bits.put(static_cast<uint32_t>(literal_codes - 257), 5);
    bits.put(static_cast<uint32_t>(distance_codes - 1), 5);
    bits.put(static_cast<uint32_t>(length_codes - 4), 4);
    for (size_t i = 0; i < length_codes; ++i) bits.put(length_code.length[kLengthOrder[i]], 3);
    for (size_t i = 0; i < run_count; ++i) {
        const Run &r = runs[i];
        bits.put(length_code.bits[r.symbol], length_code.length[r.symbol]);
        if (r.symbol == 16) bits.put(r.extra, 2);
        else if (r.symbol == 17) bits.put(r.extra, 3);
        else if (r.symbol == 18) bits.put(r.extra, 7);
    }
    for (size_t i = 0; i < count; ++i) {
        const Token &t = tokens[i];
        if (!t.distance) {
            bits.put(literals.bits[t.length], literals.length[t.length]);
            continue;
        }
        const unsigned lc = codes.length_code(t.length), dc = codes.distance_code(t.distance);
        bits.put(literals.bits[257 + lc], literals.length[257 + lc]);
        bits.put(t.length - kLengthBase[lc], kLengthExtra[lc]);
        bits.put(distances.bits[dc], distances.length[dc]);
        bits.put(t.distance - kDistanceBase[dc], kDistanceExtra[dc]);
    }
    bits.put(literals.bits[kEndOfBlock], literals.length[kEndOfBlock]);
}

} // namespace

std::vector<uint8_t> deflate_sparse(const uint8_t *in, size_t size) {
    return deflate_sparse_part(in, 0, size, true);
}

std::vector<uint8_t> deflate_sparse_part(const uint8_t *in, size_t from, size_t to, bool last) {
    std::vector<uint8_t> out;
    try {
        const std::vector<Token> tokens = parse(in, from, to);
        out.reserve(tokens.size() * 2 + 64);
        Bits bits(out);
        size_t at = 0;
        do {
            const size_t count = std::min(kBlockTokens, tokens.size() - at);
            write_block(tokens.data() + at, count, last && at + count == tokens.size(), bits);
            at += count;
        } while (at < tokens.size());
        if (!last) {
            // The empty stored block: not the last, stored, padding to the byte, then a
            // length of 0 and its complement.
            bits.put(0, 3);
            bits.finish();
            for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) out.push_back(b);
        }
        bits.finish();
    } catch (const std::bad_alloc &) {
        out.clear();
    }
    return out;
}

} // namespace spihost
