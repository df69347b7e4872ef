/*
 * Implements a byte-pair-encoding model. read_bpe checks the options together with the streamed
 * vocabulary and merge tables, and read_merges turns each merge into a ranked MergeTable entry.
 * Bpe::tokenize cuts a word into one symbol per UTF-8 character, applying the prefix, the suffix,
 * byte fallback and the unknown token. merge_all then keeps merging the adjacent pair of lowest
 * rank, using a priority queue over a linked list of symbols. Results for short words go into a
 * cache that every caller shares, guarded by cache_mutex_.
 */
#include <cstdio>
#include <mutex>
#include <queue>

#include "document.hpp"
#include "model.hpp"
#include "text.hpp"

namespace subword {

namespace {

struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
};

// Puts a in the high 32 bits and b in the low 32, so every ordered pair of ids has its own key.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

// Pair of ids to merge, in one open-addressed array: the lookup every merge step makes.
class MergeTable {
public:
    // The capacity is a power of two, at least 16 and at least twice count, so probe can mask
    // instead of dividing and the table is at most half full; 10 merges give 32 slots.
    explicit MergeTable(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < count * 2) capacity *= 2;
        slots_.resize(capacity);
    }
    // A key that is already stored is overwritten, so a later insert replaces the earlier rank.
    void insert_or_assign(std::uint64_t key, Merge merge) {
        Slot& s = slots_[probe(key)];
        s.used = true;
        s.key = key;
        s.merge = merge;
    }
    const Merge* find(std::uint64_t key) const {
        const Slot& s = slots_[probe(key)];
        return s.used ? &s.merge : nullptr;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        Merge merge{};
        bool used = false;
    };
    // Linear probing from a hashed start: returns the slot that holds key, or else the first
    // unused slot on its path, which is where insert_or_assign places a new key.
    std::size_t probe(std::uint64_t key) const {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
        return i;
    }
    std::vector<Slot> slots_;
};

// A node of a doubly linked list kept inside a vector; prev and next are indices, and -1 means
// there is no neighbour.
struct Symbol {
    std::uint32_t id;
    std::int64_t prev;
    std::int64_t next;
    std::size_t len;  // 0 once merged into its left neighbour
};

struct Candidate {
    std::size_t pos;
    std::uint32_t rank;
    std::uint32_t new_id;
    // The queue pops the lowest rank first, and among equal ranks the leftmost pair.
    bool operator<(const Candidate& other) const {
        // priority_queue pops its greatest element, so both comparisons are reversed.
        if (rank != other.rank) return rank > other.rank;
        return pos > other.pos;
    }
};

struct Options {
    std::optional<std::string> unk;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
};

class Bpe final : public Model {
public:
    Bpe(Vocab vocab, MergeTable merges, Options options)
        : vocab_(std::move(vocab)), merges_(std::move(merges)), o_(std::move(options)) {}

    // With ignore_merges, a word that is itself in the vocabulary becomes its one id, without the
    // cache or any merging.
    Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        if (o_.ignore_merges) {
            if (auto id = find_id(vocab_, word)) {
                ids.push_back(*id);
                return {};
            }
        }
        {
            std::lock_guard lock(cache_mutex_);
            // The transparent hash and equal_to<> let the cache be searched with the string_view,
            // without building a string.
            if (auto hit = cache_.find(word); hit != cache_.end()) {
                ids.insert(ids.end(), hit->second.begin(), hit->second.end());
                return {};
            }
        }
        // The lock is not held while merging, so two threads can merge the same word; emplace then
        // keeps the first result.
        std::vector<std::uint32_t> merged;
        if (auto done = merge_word(word, merged); !done) return done;
        ids.insert(ids.end(), merged.begin(), merged.end());
        // Only words under 256 bytes are stored, and the cache stops growing at 10000 entries;
        // nothing is evicted.
        if (word.size() < max_cached_length) {
            std::lock_guard lock(cache_mutex_);
            if (cache_.size() < cache_capacity) cache_.emplace(std::string(word), std::move(merged));
        }
        return {};
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_id(vocab_, token); }
    std::size_t vocab_size() const override { return vocab_.size(); }

private:
    static constexpr std::size_t cache_capacity = 10000;
    static constexpr std::size_t max_cached_length = 256;

    Status merge_word(std::string_view w, std::vector<std::uint32_t>& out) const {
        std::vector<Symbol> symbols;
        symbols.reserve(w.size());
        auto add = [&](std::uint32_t id, std::size_t len) {
            auto n = static_cast<std::int64_t>(symbols.size());
            symbols.push_back({id, n - 1, n + 1, len});
        };
        // A pending unknown token, flushed when a known one follows (and fused when asked).
        bool pending = false;
        std::uint32_t pending_id = 0;
        std::size_t pending_len = 0;
        std::string s;
        // Each step takes one UTF-8 character, as long as its lead byte announces. The prefix goes
        // on every character but the first and the suffix on the last, so with prefix "##" the
        // word "ab" looks up "a" and then "##b".
        for (std::size_t i = 0; i < w.size();) {
            std::size_t first = i;
            i += text::length_of(static_cast<unsigned char>(w[i]));
            std::size_t byte_len = i - first;
            s.clear();
            if (first != 0 && o_.prefix) s += *o_.prefix;
            s.append(w.substr(first, byte_len));
            if (i == w.size() && o_.suffix) s += *o_.suffix;
            // A known character first flushes any pending unknown symbol, which keeps the symbols
            // in text order.
            if (auto id = find_id(vocab_, s)) {
                if (pending) add(pending_id, pending_len);
                pending = false;
                add(*id, byte_len);
                continue;
            }
            // Byte fallback is tried before the unknown token and spells the looked-up string,
            // prefix and suffix included, as one <0xXX> token per byte.
            if (o_.byte_fallback && add_bytes(s, add)) continue;
            // When there is no unk_token and byte fallback fails, the character adds no symbol.
            if (o_.unk) {
                auto unk_id = find_id(vocab_, *o_.unk);
                if (!unk_id) return std::unexpected("BPE: the unknown token `" + *o_.unk + "` is not in the vocabulary");
                // With fuse_unk, consecutive unknown characters lengthen one pending symbol
                // instead of adding one symbol each.
                if (pending && o_.fuse_unk) {
                    pending_len += byte_len;
                } else {
                    if (pending) add(pending_id, pending_len);
                    pending = true;
                    pending_id = *unk_id;
                    pending_len = byte_len;
                }
            }
        }
        if (pending) add(pending_id, pending_len);
        // The last symbol's next becomes -1 so that merging stops at the end; the first symbol
        // already got prev -1 from add.
        if (!symbols.empty()) symbols.back().next = -1;
        merge_all(symbols);
        for (const Symbol& sym : symbols)
            if (sym.len != 0) out.push_back(sym.id);
        return {};
    }

    // All or nothing: ids are collected first and added only when every byte has a token. The
    // buffer holds "<0xFF>" and its terminator.
    template <class Add>
    bool add_bytes(std::string_view s, Add& add) const {
        std::vector<std::uint32_t> bytes;
        bytes.reserve(s.size());
        char name[8];
        for (char c : s) {
            std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
            auto id = find_id(vocab_, name);
            if (!id) return false;
            bytes.push_back(*id);
        }
        for (std::uint32_t id : bytes) add(id, 1);
        return true;
    }

    const Merge* find_merge(std::uint32_t a, std::uint32_t b) const {
        return merges_.find(pair_key(a, b));
    }

    // Merged-away symbols stay in the vector with len 0 and are skipped when the result is read.
    void merge_all(std::vector<Symbol>& symbols) const {
        std::priority_queue<Candidate> queue;
        for (std::size_t k = 0; k + 1 < symbols.size(); ++k)
            if (const Merge* m = find_merge(symbols[k].id, symbols[k + 1].id)) queue.push({k, m->rank, m->new_id});
        while (!queue.empty()) {
            Candidate top = queue.top();
            queue.pop();
            Symbol& current = symbols[top.pos];
            // A queued entry can be stale: its left symbol may have been merged away or lost its
            // right neighbour, or it may now pair with another symbol, which the fresh lookup and
            // the new_id check catch.
            if (current.len == 0 || current.next == -1) continue;
            auto next_pos = static_cast<std::size_t>(current.next);
            Symbol right = symbols[next_pos];
            const Merge* still = find_merge(current.id, right.id);
            if (still == nullptr || still->new_id != top.new_id) continue;
            // The left symbol takes the new id and both lengths, and the right one is unlinked by
            // giving it len 0 and linking round it.
            current.id = top.new_id;
            current.len += right.len;
            current.next = right.next;
            symbols[next_pos].len = 0;
            if (right.next > -1 && static_cast<std::size_t>(right.next) < symbols.size())
                symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::int64_t>(top.pos);
            // The merged symbol forms new pairs with both neighbours, each queued at its left
            // position. With (a,b)→ab at rank 0 and (ab,c)→abc at rank 1, "abc" merges at 0,
            // queues (ab,c) at 0, then becomes abc.
            if (current.prev >= 0) {
                auto prev = static_cast<std::size_t>(current.prev);
                if (const Merge* m = find_merge(symbols[prev].id, current.id)) queue.push({prev, m->rank, m->new_id});
            }
            if (current.next >= 0 && static_cast<std::size_t>(current.next) < symbols.size()) {
                if (const Merge* m = find_merge(current.id, symbols[static_cast<std::size_t>(current.next)].id))
                    queue.push({top.pos, m->rank, m->new_id});
            }
        }
    }

    Vocab vocab_;
    MergeTable merges_;
    Options o_;
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>> cache_;
};

// Each merge's rank is its position in the list. The merged token is a followed by b without its
// first prefix_len bytes, so with prefix "##" the pair "un" and "##able" needs "unable" in the
// vocabulary.
Result<MergeTable> read_merges(const MergeList& list, const Vocab& vocab, std::size_t prefix_len) {
    MergeTable merges(list.size());
    std::string joined;
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
        std::string_view a = list.first(rank);
        std::string_view b = list.second(rank);
        auto missing = [](std::string_view token) {
            return std::unexpected(cat({"model `BPE`: merge token `", token, "` is not in the vocabulary"}));
        };
        auto a_id = find_id(vocab, a);
        if (!a_id) return missing(a);
        auto b_id = find_id(vocab, b);
        if (!b_id) return missing(b);
        if (b.size() < prefix_len) return missing(b);
        joined.assign(a);
        joined.append(b.substr(prefix_len));
        auto new_id = find_id(vocab, joined);
        if (!new_id) return missing(joined);
        // A pair listed twice keeps its last rank, as the reference's map does.
        merges.insert_or_assign(pair_key(*a_id, *b_id), Merge{static_cast<std::uint32_t>(rank), *new_id});
    }
    return merges;
}

}  // namespace

// Reads the vocabulary, rejects a non-zero dropout, and reads all six options before checking
// them, returning the first failure in the order listed. merges must be present and streamed as an
// array, and any note the document reader left in tables.error is returned before the merges are
// built.
Result<ModelPtr> read_bpe(Fields& f, Tables& tables) {
    auto vocab = read_vocab(f, tables);
    if (!vocab) return std::unexpected(vocab.error());
    if (const Json* dropout = f.find("dropout"); dropout != nullptr && !dropout->is_null()) {
        // Dropout draws random merges; a deterministic encoder cannot honour it.
        if (!dropout->is_number() || dropout->get<double>() != 0.0)
            return std::unexpected("unsupported model `BPE` option `dropout`");
    }
    Options o;
    auto unk = f.optional_string("unk_token");
    auto prefix = f.optional_string("continuing_subword_prefix");
    auto suffix = f.optional_string("end_of_word_suffix");
    auto fuse = f.boolean("fuse_unk", false);
    auto fallback = f.boolean("byte_fallback", false);
    auto ignore = f.boolean("ignore_merges", false);
    for (auto* r : {&unk, &prefix, &suffix})
        if (!*r) return std::unexpected(r->error());
    for (auto* r : {&fuse, &fallback, &ignore})
        if (!*r) return std::unexpected(r->error());
    o.unk = *unk;
    o.prefix = *prefix;
    o.suffix = *suffix;
    o.fuse_unk = *fuse;
    o.byte_fallback = *fallback;
    o.ignore_merges = *ignore;
    if (auto raw = f.require("merges"); !raw) return std::unexpected(raw.error());
    if (!tables.merges) return std::unexpected(f.error("`merges` must be an array"));
    if (!tables.error.empty()) return std::unexpected(tables.error);
    auto merges = read_merges(*tables.merges, *vocab, o.prefix ? o.prefix->size() : 0);
    if (!merges) return std::unexpected(merges.error());
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return ModelPtr(std::make_unique<Bpe>(std::move(*vocab), std::move(*merges), std::move(o)));
}

}  // namespace subword
