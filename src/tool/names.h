// The movies that one call works on, gathered before any is touched: the
// names on the command line, then the names in each --files-from list, and
// with -r, for each folder among them, the movies in it. All of them feed
// the one batch, in this order, as if they had been named one by one.
#pragma once

#include <string>
#include <vector>

#include "tool/command_line.h"

namespace stagefit {

struct NameList {
    std::vector<std::string> names;
    // One line each ("stagefit: NAME: ..."), for a list or a folder that
    // could not be read; the call then ends with status 2, the other movies
    // worked on all the same.
    std::vector<std::string> problems;
    // With -r, the entries whose names end in ".swf" that the walk met and
    // did not take as they are no regular files (symbolic links, pipes,
    // devices, sockets): the summary line counts them.
    std::size_t notRegular = 0;
};

// With -r, a folder named (through a symbolic link too) is walked: every
// regular file in it and its subfolders whose name ends in ".swf" in any
// case is a movie, in the order of their names (bytes compared) within each
// folder, a subfolder's movies at its place among them. Symbolic links met
// on the walk are neither followed nor taken. The tool's own files are not
// taken: NAME.swf.bak, NAME.swf.~N~ and NAME.swf.stagefit-XXXXXX never end
// in ".swf", and a backup whose suffix (--suffix) does is left out where
// the name it is the backup of is beside it (see isBackupEntry).
//
// A --files-from list ("-": standard input) holds one name a line, or with
// -0 one name ending with NUL (the last one may end without); empty names
// are skipped, and the name "-" is the file of that name, taken as "./-"
// (standard input is a movie only when named on the command line).
NameList collectNames(const Command& command);

// Whether `name` ends in ".swf", in any case.
bool isMovieName(const std::string& name);

}  // namespace stagefit
