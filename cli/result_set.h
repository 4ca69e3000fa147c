// result_set.h: the files of one input as one result set, replaced whole.
//
// A set is written into a staging folder OUT/.<name>.staging-XXXXXX/ beside
// its place OUT/<name>/ (same file system), every file checked complete
// (its size, and a decode of every PNG) and synced, the folder synced; then
// the staging folder is exchanged with the old set in one
// renameat2(RENAME_EXCHANGE) (a plain rename when there is none), the parent
// folder synced and the old set, now under the staging name, removed. A
// reader sees the whole old set or the whole new one.
//
// Each live run holds flock on OUT/.<name>.staging-XXXXXX/.lock; a later run
// removes staging folders whose lock it can take (runs that died), and the
// temporary files of staged single files (StagedFile) likewise. SIGINT and
// SIGTERM remove the run's own staging folders and temporary files and end
// the program with status 130 / 143 (install_interrupt_cleanup).
#pragma once

#include <string>
#include <vector>

#include "output/checked_write.h"

namespace patchcli {

// Starts the thread that cleans up after SIGINT / SIGTERM. Call first in
// main: it blocks both signals in the calling thread, and every later thread
// inherits that; threads started before main (OpenBLAS's) get a handler that
// forwards the signal to the cleanup thread.
void install_interrupt_cleanup();

// The output folders this run created (call outermost first). A run that
// fails (remove_created_folders) or is interrupted removes those still
// empty, so a refused input leaves nothing behind.
void note_created_folder(const std::string &path);
void remove_created_folders();

// Removes from folder `dir` the leftovers of runs that no longer exist:
// staging folders .<name>.staging-XXXXXX whose .lock can be locked (or that
// have no .lock and are older than a minute: a run that died before it made
// one, or after it gave it up), older folders .patchclass-XXXXXX, and the
// temporary files .<target>.tmp-XXXXXX of the given target file names whose
// lock can be taken; the lock is kept until the removal is done. Returns how
// many were removed. Never throws.
int remove_leftovers(const std::string &dir, const std::vector<std::string> &targets = {});

// The files of every result set, in the order a run writes them (a set of
// several inputs may add its label file).
extern const std::vector<std::string> kResultFiles;

// Throws UserError unless nothing is at `place` or it is a folder holding
// nothing a user may miss: empty, or an earlier result set (a summary.json
// this program wrote, and besides it only regular files of kResultFiles and
// label files .csv / .npy). Only such a folder is replaced by a new set.
// `shown` names the place in the message.
void check_replaceable(const std::string &place, const std::string &shown);

// Throws UserError "could not write SHOWN: REASON" when the write failed.
void throw_unless_written(const patchclass::WriteResult &r, const std::string &shown);

// True when `path` still names the file open as `fd`: a writer checks this
// after taking its lock, since a cleanup may have removed the new file in
// the instant before.
bool names_open_file(const std::string &path, int fd);

class ResultSet {
 public:
  // Creates the staging folder for OUT/<name> (out_dir must exist) and
  // locks it. `shown` names OUT in messages, `files_shown` the folder in
  // which the user finds the set's files (OUT itself when they are linked
  // there, else OUT/<name>). Throws UserError.
  ResultSet(const std::string &out_dir, const std::string &name, const std::string &shown,
            const std::string &files_shown);
  // Removes the staging folder unless the set was committed.
  ~ResultSet();
  ResultSet(const ResultSet &) = delete;
  ResultSet &operator=(const ResultSet &) = delete;

  // Writes one file of the set with the checked writers. Planar samples as
  // io_png.h (nc planes of ny rows of nx). Throws UserError naming the file
  // as the user will find it.
  void write_png(const std::string &file, const float *planar, int nx, int ny, int nc);
  void write_png(const std::string &file, const unsigned char *planar, int nx, int ny, int nc);
  void write_file(const std::string &file, const std::string &content);

  // Checks and syncs every file, then puts the staging folder in place as
  // OUT/<name> and removes the old set. With link_files, OUT/<file> becomes
  // a relative symbolic link <name>/<file> for every file of the set (kept
  // when it already is one), so the files are also found directly in OUT.
  // Throws UserError; on failure the old set is untouched and the staging
  // folder removed.
  void commit(bool link_files = false);

 private:
  struct Entry {
    std::string file;
    unsigned long long size;
    int nx, ny, nc;  // nc = 0: not a PNG
  };
  void check_complete() const;
  void discard();
  std::string shown(const std::string &file) const;       // OUT/<file>
  std::string shown_file(const std::string &file) const;  // where the set's file is found

  std::string out_dir_, name_, shown_dir_, files_shown_, staging_, place_;
  int lock_fd_ = -1;
  bool committed_ = false;
  std::vector<Entry> entries_;
};

// Registers a path that SIGINT / SIGTERM must remove (a file or a folder,
// removed recursively) and drops it again. Used by ResultSet and StagedFile.
void register_cleanup(const std::string &path);
void unregister_cleanup(const std::string &path);

}  // namespace patchcli
