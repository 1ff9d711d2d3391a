#include "internal/canvasagent/canvas/summary.h"

#include <gtest/gtest.h>

namespace corvanta::canvas {
namespace {

Node node(std::string id, std::string type, std::string status, std::string data) {
  Node n;
  n.ID = std::move(id);
  n.Type = std::move(type);
  n.Status = std::move(status);
  n.Data = *json::parse(data);
  return n;
}

TEST(CanvasSummary, NamesAreCutOnlyInTheSummary) {
  const std::string prompt60(60, 'p');
  const std::string name40 = std::string(38, 'n') + "名字";
  Canvas c = NewCanvas("c", 1);
  c.Revision = 4;
  c.Nodes = {
      node("a", "image", "draft", R"({"name":"","prompt":")" + prompt60 + R"("})"),
      node("b", "video", "done", R"({"name":")" + name40 + R"(","url":"http://x"})"),
      node("c", "image", "done", R"({"name":"  padded  ","url":""})"),
      node("d", "text", "draft", R"({"name":5,"prompt":"fallback","url":7})"),
  };
  c.Nodes[0].Meta.AgentNote = std::string(45, 'x');
  c.Edges = {{"e", "a", "b", "", "", "", "", ""}};
  c.Groups = {{"g", "组", {"a", "a"}, ""}};

  Summary s = Summarize(c);
  EXPECT_EQ(s.Nodes[0].Name, std::string(40, 'p') + "…");
  EXPECT_EQ(s.Nodes[0].Note, std::string(40, 'x') + "…");
  EXPECT_EQ(s.Nodes[1].Name, name40);
  EXPECT_TRUE(s.Nodes[1].HasResult);
  EXPECT_EQ(s.Nodes[2].Name, "padded");
  EXPECT_FALSE(s.Nodes[2].HasResult);
  EXPECT_EQ(s.Nodes[3].Name, "fallback");
  EXPECT_FALSE(s.Nodes[3].HasResult);
  EXPECT_EQ(s.Groups[0].Count, 2);
  auto text = json::marshal(s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("canvas_id":"c","revision":4,"node_count":4,"edge_count":1,)"
                       R"("by_type":{"image":2,"text":1,"video":1},"by_status":{"done":2,"draft":2},)"
                       R"("groups":[{"id":"g","name":"组","count":2}])"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("selected":[])"), std::string::npos);

  NodeList all = ListNodes(c, "", "");
  EXPECT_EQ(all.Nodes[0].Name, prompt60);
  EXPECT_EQ(all.Nodes[2].Name, "  padded  ");
  EXPECT_EQ(BriefOf(c.Nodes[0]).Name, prompt60);
}

TEST(CanvasSummary, EmptyCanvasAndFilters) {
  auto text = json::marshal(Summarize(NewCanvas("c", 1)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"canvas_id":"c","revision":0,"node_count":0,"edge_count":0,"by_type":{},"by_status":{},)"
                   R"("groups":[],"nodes":[],"selected":[]})");

  Canvas c = NewCanvas("c", 1);
  c.Nodes = {node("a", "image", "draft", "{}"), node("b", "video", "draft", "{}"), node("c", "image", "done", "{}")};
  c.Edges = {{"e", "a", "b", "", "", "", "", ""}};
  NodeList images = ListNodes(c, "image", "");
  ASSERT_EQ(images.Nodes.size(), 2u);
  EXPECT_EQ(images.Edges.size(), 1u);
  NodeList done = ListNodes(c, "image", "done");
  ASSERT_EQ(done.Nodes.size(), 1u);
  EXPECT_EQ(done.Nodes[0].ID, "c");
}

}  // namespace
}  // namespace corvanta::canvas
