// The manuals' command list: every row reaches both texts, and the list is
// put between a document's markers or refused.
#include "server/CommandList.h"

#include <gtest/gtest.h>

#include <string>

#include "server/Commands.h"

namespace ombrix::server {
namespace {

TEST(CommandListTest, EveryCommandIsListedInBothManuals) {
  const std::string h2m = CommandListH2m();
  const std::string markdown = CommandListMarkdown();
  EXPECT_EQ(h2m.rfind("[SCPI COMMANDS]\n", 0), 0u);
  for (const CommandDoc& doc : DescribeCommands()) {
    EXPECT_NE(h2m.find(".TP\n.B" + std::string(doc.parameter.empty() ? " \"" : "I \"") + doc.header),
              std::string::npos)
        << doc.header;
    EXPECT_NE(markdown.find("| `" + doc.header + "` |"), std::string::npos) << doc.header;
  }
  // A line that starts with '.' or '\'' is a request to roff: only ours may.
  for (std::size_t at = 0; at < h2m.size(); at = h2m.find('\n', at) + 1) {
    const std::string line = h2m.substr(at, h2m.find('\n', at) - at);
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    EXPECT_TRUE(line == ".PP" || line == ".TP" || line.rfind(".B ", 0) == 0 || line.rfind(".BI ", 0) == 0)
        << line;
  }
}

TEST(CommandListTest, TheListGoesBetweenTheMarkers) {
  const std::string begin(kListBegin);
  const std::string end(kListEnd);
  struct Case {
    std::string document;
    bool replaced;
    std::string updated;
  };
  const Case cases[] = {
      {"intro\n" + begin + "old\n" + end + "after\n", true,
       "intro\n" + begin + "\nNEW\n\n" + end + "after\n"},
      {begin + end, true, begin + "\nNEW\n\n" + end},
      {"intro\n" + begin + "old\n", false, ""},
      {end + "old\n" + begin, false, ""},
      {"no markers\n", false, ""},
  };
  for (const Case& c : cases) {
    std::string updated;
    EXPECT_EQ(ReplaceCommandList(c.document, "NEW\n", &updated), c.replaced) << c.document;
    if (c.replaced) {
      EXPECT_EQ(updated, c.updated) << c.document;
    }
  }
}

}  // namespace
}  // namespace ombrix::server
