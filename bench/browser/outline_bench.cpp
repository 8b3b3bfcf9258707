// The outline of a generated page of about 31,000 accessibility nodes (eight per list item): time
// per snapshot (median of 3) and the size limits, then the same page's
// accessibility snapshot by puppeteer-core driving the same browser
// executable, for a side-by-side figure. Runs as an unprivileged account on
// an X display (run.sh arranges both).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "browser/ax_decode.hpp"
#include "browser/browser_proc.hpp"
#include "browser/discovery.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "net/loopback_server.hpp"

using namespace pontis;
using namespace std::chrono_literals;

namespace {

std::string generatedPage(int items) {
  std::string html = "<!doctype html><html><head><title>Thirty thousand</title></head><body><h1>Catalogue</h1><ul>";
  for (int i = 0; i < items; ++i) {
    html += "<li><a href=\"#i" + std::to_string(i) + "\">Item " + std::to_string(i) + "</a> costs " +
            std::to_string(i % 97) + " units</li>";
  }
  html += "</ul></body></html>";
  return html;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string peerScript = argc > 1 ? argv[1] : "";
  const std::string page = generatedPage(3900);
  net::LoopbackServer::Handlers h;
  h.http = [&](const net::HttpRequest& req) {
    if (req.target != "/") return net::HttpResponse{.status = 404};
    return net::HttpResponse{.contentType = "text/html; charset=utf-8", .body = page};
  };
  auto server = net::LoopbackServer::start(std::move(h));
  if (!server) return std::fprintf(stderr, "server: %s\n", server.error().message().c_str()), 1;
  const std::string url = (*server)->url() + "/";

  auto install = browser::detectBrowser();
  if (!install) return std::fprintf(stderr, "no browser for this account and display\n"), 1;
  core::Context ctx;
  auto proc = browser::launchBrowser(ctx, *install);
  if (!proc) return std::fprintf(stderr, "launch: %s\n", proc.error().message().c_str()), 1;
  auto tab = (*proc)->currentTab(ctx, true);
  if (!tab) return std::fprintf(stderr, "tab: %s\n", tab.error().message().c_str()), 1;
  const auto marked = (*tab)->mark();
  (void)(*tab)->navigate(ctx, url);
  (*tab)->settle(ctx, marked, true);
  // Where a snapshot's time goes: the browser's accessibility tree (kept on,
  // as the snapshot keeps it), our decoding of its text beside the old way of
  // parsing it whole and decoding the document, the DOM facts, the building.
  const auto since = [](auto t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  (void)(*tab)->call(ctx, "Accessibility.enable");
  (void)(*tab)->callRaw(ctx, "Accessibility.getFullAXTree");
  auto t0 = std::chrono::steady_clock::now();
  auto axText = (*tab)->callRaw(ctx, "Accessibility.getFullAXTree");
  const double axMs = since(t0);
  if (!axText) return std::fprintf(stderr, "tree: %s\n", axText.error().message().c_str()), 1;
  t0 = std::chrono::steady_clock::now();
  auto decoded = browser::decodeAxNodesText(*axText);
  const double textMs = since(t0);
  t0 = std::chrono::steady_clock::now();
  auto parsedWhole = core::json::parse(*axText).value_or(core::json::Value());
  const auto decodedWhole = browser::decodeAxNodes(parsedWhole);
  const double wholeMs = since(t0);
  const size_t nodes = decoded ? decoded->size() : 0;
  t0 = std::chrono::steady_clock::now();
  auto facts = (*tab)->domFacts(ctx);
  const double factsMs = since(t0);
  double buildMs = 0;
  if (decoded) {
    t0 = std::chrono::steady_clock::now();
    std::vector<browser::OutlineFrame> frames{{"main", "main", std::move(*decoded), 0, false}};
    auto built = browser::buildOutline("Thirty thousand", url, frames, {}, {},
                                       browser::outlineRedactor({"a secret phrase"}), {});
    buildMs = since(t0);
  }
  std::printf(
      "parts: Accessibility.getFullAXTree %.1f ms (%.1f MiB), decoding its text %.1f ms (parsed whole and decoded: "
      "%.1f ms, %zu nodes), DOM facts %.1f ms (%s), building %.1f ms\n",
      axMs, static_cast<double>(axText->size()) / (1 << 20), textMs, wholeMs, decodedWhole.size(), factsMs,
      facts ? "ok" : facts.error().message().c_str(), buildMs);

  std::vector<double> ms;
  browser::Snapshot last;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto snap = (*tab)->snapshot(ctx, browser::outlineRedactor({"a secret phrase"}), {});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!snap) return std::fprintf(stderr, "snapshot: %s\n", snap.error().message().c_str()), 1;
    last = std::move(*snap);
  }
  // The check that guards every action on a reference, on the same page.
  std::vector<double> verifyMs;
  if (!last.outline.refs.empty()) {
    const auto ref = last.outline.refs.begin()->second;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto st = (*tab)->verify(ctx, browser::outlineRedactor({"a secret phrase"}), ref);
      verifyMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!st) return std::fprintf(stderr, "verify: %s\n", st.error().message().c_str()), 1;
    }
  }
  (*proc)->kill();
  const double ours = median(ms);
  const size_t chars = core::runeCount(last.outline.text);
  std::printf(
      "outline: %zu accessibility nodes, median %.1f ms (min %.1f, max %.1f), %zu characters, %zu refs, truncated=%s\n",
      nodes, ours, *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), chars,
      last.outline.refs.size(), last.outline.truncated ? "true" : "false");
  if (!verifyMs.empty()) std::printf("verify of one reference: median %.1f ms\n", median(verifyMs));
  int status = 0;
  if (nodes < 30000) std::printf("FAIL: the page has fewer than 30000 nodes\n"), status = 1;
  if (ours >= 2000) std::printf("FAIL: over 2 s\n"), status = 1;
  if (chars > browser::kOutlineLimit) std::printf("FAIL: over the size limit\n"), status = 1;

  if (!peerScript.empty()) {
    const std::string cmd = "node '" + peerScript + "' '" + url + "' '" + install->path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    std::string out;
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = p ? ::pclose(p) : -1;
    double peer = 0;
    if (rc == 0 && std::sscanf(out.c_str(), "peer median_ms=%lf", &peer) == 1 && peer > 0) {
      std::printf("puppeteer-core page.accessibility.snapshot(): median %.1f ms\n", peer);
      std::printf("ratio ours/peer: %.2f (goal <= 1.0)\n", ours / peer);
    } else {
      std::printf("FAIL: the peer did not run (%s)\n", out.c_str());
      status = 1;
    }
  }
  return status;
}
