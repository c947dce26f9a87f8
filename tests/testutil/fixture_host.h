// Fixture host trees for collector tests. A tree lives under
// testdata/hosts/NAME/; the symbolic links it needs (exe links, fd links,
// links to devices) are listed in testdata/hosts/NAME.links, one
// "LINK TARGET" per line ('#' starts a comment; TARGET may hold spaces), and
// are made when the tree is copied, so the repository holds plain files only.
#pragma once

#include <string>

#include "testutil/testutil.h"

namespace quorvik::testutil {

// Copies fixture host `name` from `hosts_dir` (the test's
// QUORVIK_TESTDATA_DIR "/hosts") into `dir` and makes its links. Returns the
// copy's root, to be given to a collector as its host root. A missing tree
// or a failed link fails the current test.
std::string CopyFixtureHost(const TempDir& dir, const std::string& hosts_dir,
                            const std::string& name);

}  // namespace quorvik::testutil
