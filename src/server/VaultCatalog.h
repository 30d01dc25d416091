// The vault catalogs the server keeps in memory: one VaultCatalog per vault is the one source of
// truth while the server runs, its entries indexed by long path (the byte order the client merges
// in) and by pack id, changed in place.
//
// Durability: every change is one record of an append-only journal ("<ledrin_id>.jnl" in the
// journal folder), written and flushed to disk before the change is applied and acknowledged. A
// record is framed by its length and a checksum, so a record torn by a crash (an incomplete last
// one) is cut whole and a change is either entirely there or not at all. Any other record that
// cannot be read is damage: reported in the log and on standard error with the file, the record
// and its offset, skipped, and the records after it kept. When a journal grows past a limit it is set
// aside ("<ledrin_id>.jnl.old") and a background thread writes the whole catalog into the store
// in its stored form (compressed, encrypted with the built-in key: the file the store consistency
// check reads); then the set-aside journal is deleted. Replaying a journal is idempotent (records
// put or remove whole entries), so at start every journal left over is replayed onto the stored
// catalog and set aside for a checkpoint in the background (both journals of a vault, left by a
// crash during a checkpoint, are written into the store before the start goes on). A clean stop
// writes every changed catalog.
//
// Every catalog the book writes also leaves a snapshot beside the journals ("<ledrin_id>.snap"): the
// same plain text, only encrypted with the built-in key, its header naming the stored file it
// matches by that file's checksum. Loading a catalog reads the snapshot instead of decoding the
// stored file when the two match; a snapshot that does not match (the stored file written by
// someone else, a crash between the two writes) or cannot be read is ignored.
//
// Without an open journal folder (tools, tests running commands in-process) nothing is cached:
// each use loads the stored catalog and each change rewrites it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class xml;

namespace server {

// One entry of a vault catalog ("ledrin_catalog/pack").
struct CatalogEntry {
    std::string pack_id, path, pack_type, pack_subtype, size, created_on, created_by, encrypted_pack_info,
        store_file_id;
    // path + "/" + pack_id ("/" + pack_id for the root's entries).
    std::string long_path() const;
    // The directory holding it ("/" for the root).
    std::string dir() const { return path.empty() ? "/" : path; }
    // The store file holding a pack's bytes.
    std::string store_name() const { return (store_file_id.empty() ? pack_id : store_file_id) + ".pck"; }
    uint64_t bytes() const;
};

// One change of a catalog, applied whole or not at all.
class CatalogChange {
public:
    // Adds the entry or replaces the one with its pack id.
    void put(CatalogEntry e);
    void remove(const std::string& pack_id);
    // Drops every entry and sets the catalog's other children (xml text of the elements inside
    // "ledrin_catalog" other than the entries).
    void reset(const std::string& head);
    bool empty() const { return ops_.empty(); }

    struct Op {
        char kind; // 'P' put, 'D' remove, 'R' reset
        CatalogEntry entry;
        std::string text; // the id of a removal, the head of a reset
    };
    const std::vector<Op>& ops() const { return ops_; }

private:
    friend class VaultCatalog;
    std::vector<Op> ops_;
};

class CatalogBook;

class VaultCatalog {
public:
    const std::string& ledrin_id() const { return ledrin_id_; }
    const CatalogEntry* find(const std::string& pack_id) const;
    // Whether the long path names the root or an existing directory.
    bool directory_exists(const std::string& long_path) const;
    // The sum of the sizes of the packs.
    uint64_t pack_bytes() const { return bytes_; }
    std::size_t size() const { return by_path_.size(); }
    // The length of the entries' text in the catalog document.
    std::size_t entry_text_bytes() const { return entry_bytes_; }
    // Every entry, in the byte order of the long paths.
    const std::map<std::string, CatalogEntry>& entries() const { return by_path_; }
    // The entries strictly below the directory with that long path, in order.
    std::vector<const CatalogEntry*> below(const std::string& dir_long_path) const;
    // The vault's key stamp ("ledrin_key_stamp"; empty when none).
    const std::string& key_stamp() const { return key_stamp_; }
    // The catalog's children other than the entries, as compact xml text.
    const std::string& head() const { return head_; }
    // Journals and applies the change (0), or changes nothing (1 with the error code).
    int apply(const CatalogChange& change);
    // The catalog as a plain "ledrin_catalog" document, shared while the catalog is unchanged.
    std::shared_ptr<const std::string> text();
    // The document with only the entries visible(long path) accepts.
    std::string text_if(const std::function<bool(const std::string&)>& visible) const;

private:
    friend class CatalogBook;
    void apply_in_memory(const CatalogChange& change);
    void put_loaded(CatalogEntry&& e);
    void drop(const std::string& pack_id);
    void clear_entries();
    void set_head(const std::string& head);
    std::string render(const std::function<bool(const std::string&)>* visible) const;

    CatalogBook* book_ = nullptr;
    std::string ledrin_id_;
    std::string head_;
    std::string key_stamp_;
    std::map<std::string, CatalogEntry> by_path_;
    // pack id -> its entry (map positions stay valid while their entries exist)
    std::unordered_map<std::string, std::map<std::string, CatalogEntry>::iterator> index_;
    uint64_t bytes_ = 0;
    std::size_t entry_bytes_ = 0; // the length of the entries' text
    std::shared_ptr<const std::string> text_;
    // Journal state (only with an open book).
    int journal_fd_ = -1;
    uint64_t journal_bytes_ = 0;
    bool journal_header_ = false; // the journal begins with a header (whose length is kept up)
    bool old_journal_ = false;   // "<id>.jnl.old" exists: its checkpoint is not written yet
    bool checkpointing_ = false; // a checkpoint of this vault is queued or running
};

class CatalogBook {
public:
    CatalogBook() = default;
    ~CatalogBook();
    CatalogBook(const CatalogBook&) = delete;
    CatalogBook& operator=(const CatalogBook&) = delete;

    // Starts caching with journals in folder dir: replays the journals left there and queues
    // their checkpoints, reads every vault catalog the store holds, then moves pack files that no
    // catalog names (left by an upload cut short) into the quarantine folder beside dir
    // ("../Quarantine"), but only when every journal was read to a clean end. A damaged journal
    // (see replay) is reported, copied into the quarantine folder and replayed as far as it is
    // sound. 1 when a journal or a stored catalog cannot be read, or a damaged journal cannot be
    // copied (it stays where it is; problem() says which; the server must not start then). A checkpoint that cannot be written (a full disk) leaves the
    // journals in place and is tried again while the book is open.
    int open(const std::string& dir, std::size_t journal_limit = 8u << 20);
    // What stopped the last open(), naming the file (empty when nothing).
    const std::string& problem() const { return problem_; }
    // The pause before checkpoints that failed are tried again.
    void set_retry_ms(int ms) { retry_ms_ = ms; }
    // Writes every changed catalog into the store, deletes the journals and stops caching.
    int close();
    bool is_open() const { return !dir_.empty(); }

    // Runs f(VaultCatalog&) on the vault's catalog with the book held; 1 when the catalog cannot
    // be loaded, else f's result. Without an open book the catalog is loaded for this call only.
    int with(const std::string& ledrin_id, const std::function<int(VaultCatalog&)>& f);
    // Drops a deleted vault's catalog and journals.
    void forget(const std::string& ledrin_id);
    // Writes every catalog with changes in its journals into the store now (the consistency check
    // reads the stored catalogs) and deletes those journals.
    int write_all();
    // Waits until no checkpoint is queued or running (tests, benchmarks).
    void wait_idle();

private:
    friend class VaultCatalog;
    struct ReplayResult {
        bool damaged = false; // a record that cannot be read, not a torn tail
        bool torn = false;    // an incomplete last record
        uint64_t clean_end = 0;
    };
    int load(const std::string& ledrin_id, VaultCatalog* out);
    bool read_stored(const char16_t* file, VaultCatalog* v, bool use_snapshot);
    int replay(const std::string& file, VaultCatalog& v, ReplayResult* result);
    void report_damage(const std::string& what);
    bool keep_damaged(const std::string& path);
    bool make_quarantine();
    int journal(VaultCatalog& v, const std::string& record);
    void maybe_checkpoint(VaultCatalog& v);
    int checkpoint_now(VaultCatalog& v);
    void run_checkpoints();
    int sweep_orphans(const std::vector<std::string>& store_files);
    std::string journal_path(const std::string& ledrin_id, bool old) const;
    std::string snapshot_path(const std::string& ledrin_id) const;

    std::recursive_mutex m_;
    std::string dir_;
    std::string quarantine_;
    std::string problem_;
    int retry_ms_ = 10000;
    std::size_t journal_limit_ = 0;
    std::map<std::string, std::unique_ptr<VaultCatalog>> vaults_;
    struct Job {
        std::string ledrin_id;
        std::shared_ptr<const std::string> text;
        std::string snapshot;
    };
    std::deque<Job> jobs_;
    std::condition_variable_any cv_;
    bool stopping_ = false;
    int running_ = 0;
    std::thread worker_;
};

// The children of "ledrin_catalog" other than the entries, as text, from the compact text of a
// catalog document without entries.
std::string catalog_head(const std::string& doc_text);

// Runs f on a short-lived thread of its own and answers its result (the error code goes along):
// the coders keep per-thread working memory (tens of MB) that goes with that thread instead of
// staying with the server's long-lived ones.
int run_apart(const std::function<int()>& f);

// The server's book of catalogs.
CatalogBook& catalog_book();

// Writes a plain "ledrin_catalog" document as the vault's stored catalog (compressed, encrypted
// with the built-in key); the store replaces the old file only once the new one is complete. The
// text is let go once it is in a temporary file. With a snapshot path, the plain text is also
// written there, encrypted, naming the stored file it matches (see CatalogBook).
int write_catalog_file(const std::string& ledrin_id, std::shared_ptr<const std::string> text,
                       const std::string& snapshot = std::string());

} // namespace server
