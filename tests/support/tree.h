// Files and trees as the tests look at them: whole contents, existence,
// and snapshots of a directory tree to prove what a run changed.
#pragma once

#include <map>
#include <string>
#include <vector>

// The whole file ("" when it cannot be read).
std::string tw_test_read(const std::string& path);
// Writes the whole file.
void tw_test_write(const std::string& path, const std::string& bytes);
// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> tw_test_names(const std::string& dir);
// Is there an entry (of any kind; links are not followed)?
bool tw_test_exists(const std::string& path);

// Every entry below `root` (path relative to it -> kind and mode, inode,
// size, modification time, and the content of a file or the target of a
// link), so that a write, a truncation or a replacement of any entry
// shows. Links are not followed.
std::map<std::string, std::string> tw_test_snapshot(const std::string& root);

// The entries that differ between two snapshots ("removed: ", "changed: ",
// "added: " lines), for messages; "" when none.
std::string tw_test_snapshot_diff(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after);
