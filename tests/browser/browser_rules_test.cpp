// The runner's pure rules and its records, by tables.
#include <gtest/gtest.h>

#include "browser/browser_error.hpp"
#include "browser/browser_records.hpp"
#include "browser/browser_rules.hpp"
#include "browser/cdp_client.hpp"
#include "browser/key_table.hpp"

namespace pontis::browser {
namespace {

TEST(BrowserRef, ReadLenientlyNeverFails) {
  // Integers and digit strings with surrounding spaces read as their value. Null, an empty string
  // or a missing ref read as 0. Anything else, including a quoted number inside the string, reads
  // as -1. Decoding never fails on ref alone.
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"ref":12})", 12},
      {R"({"ref":"12"})", 12},
      {R"({"ref":" 12 "})", 12},
      {R"({"ref":"\"12\""})", -1},
      {R"({"ref":null})", 0},
      {R"({"ref":""})", 0},
      {R"({})", 0},
      {R"({"ref":"abc"})", -1},
      {R"({"ref":"12abc"})", -1},
      {R"({"ref":1.5})", -1},
      {R"({"ref":true})", -1},
      {R"({"ref":[1]})", -1},
      {R"({"ref":-3})", -3},
      {R"({"ref":{"a":1}})", -1},
  };
  for (const auto& [json, want] : cases) {
    auto r = decodeBrowserRun(json);
    ASSERT_TRUE(r) << json << ": " << r.error().message();
    EXPECT_EQ(r->ref, want) << json;
  }
}

TEST(BrowserRecords, RunRoundTripsAndOmitsEmptyMembers) {
  BrowserRun run{.sessionId = "s", .id = "1", .action = "snapshot"};
  // Empty members are left out: here url, ref, text and the rest are absent.
  EXPECT_EQ(encodeBrowserRun(run), R"({"session_id":"s","id":"1","action":"snapshot"})");
  run = BrowserRun{.sessionId = "s",
                   .id = "2",
                   .action = "fill",
                   .url = "",
                   .ref = 4,
                   .text = "",
                   .textSealed = exec::Sealed{"E", "I", "C"},
                   .value = "v",
                   .key = "Enter"};
  const std::string json = encodeBrowserRun(run);
  // The sealed text is written as an object of epk, iv and ct, and the empty plain text and url
  // are omitted.
  EXPECT_EQ(json, R"({"session_id":"s","id":"2","action":"fill","ref":4,"text_sealed":{"epk":"E","iv":"I","ct":"C"},)"
                  R"("value":"v","key":"Enter"})");
  auto back = decodeBrowserRun(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ref, 4);
  ASSERT_TRUE(back->textSealed);
  EXPECT_EQ(back->textSealed->ct, "C");
  // A sealed text of the wrong shape makes the request undecodable (it is ignored, never typed in plain).
  EXPECT_FALSE(decodeBrowserRun(R"({"action":"fill","ref":1,"text_sealed":"nope"})"));
  // A null text_sealed decodes as absent rather than failing.
  auto nullSealed = decodeBrowserRun(R"({"action":"fill","ref":1,"text_sealed":null})");
  ASSERT_TRUE(nullSealed);
  EXPECT_FALSE(nullSealed->textSealed);
}

TEST(BrowserRecords, ResultKeepsMemberOrderAndOptionalMembers) {
  BrowserResult r{.sessionId = "s", .id = "1", .ok = true, .url = "http://a/", .title = "T", .outline = "o"};
  // session_id, id, ok, url, title, outline and truncated are always written. error and denied
  // appear only when set, between ok and url.
  EXPECT_EQ(encodeBrowserResult(r),
            R"({"session_id":"s","id":"1","ok":true,"url":"http://a/","title":"T","outline":"o","truncated":false})");
  r = BrowserResult{.sessionId = "s", .id = "1", .error = "x", .denied = true, .truncated = true};
  EXPECT_EQ(encodeBrowserResult(r),
            R"({"session_id":"s","id":"1","ok":false,"error":"x","denied":true,"url":"","title":"","outline":"",)"
            R"("truncated":true})");
  auto back = decodeBrowserResult(encodeBrowserResult(r));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->denied);
  EXPECT_EQ(back->error, "x");
}

TEST(BrowserValidate, EveryActionAndItsCheck) {
  struct Case {
    BrowserRun req;
    std::string want;
  };
  // An empty string means the request is accepted; anything else is the error constant. Actions
  // are trimmed and case-insensitive. ref 0 counts as missing, while -1 passes and is looked up
  // later. navigate takes only http or https URLs with a host, in any letter case and with
  // surrounding spaces.
  const Case cases[] = {
      {{.action = "back"}, ""},
      {{.action = " SnapShot "}, ""},
      {{.action = "click"}, kErrMissingRef},
      {{.action = "click", .ref = -1}, ""},  // an unreadable ref is looked up, and not found
      {{.action = "fill"}, kErrMissingRef},
      {{.action = "fill", .ref = 3}, ""},  // empty text clears the field
      {{.action = "select", .value = "a"}, kErrMissingRef},
      {{.action = "select", .ref = 2}, kErrSelectValue},
      {{.action = "select", .ref = 2, .value = "a"}, ""},
      {{.action = "press", .key = "enter"}, ""},
      {{.action = "press", .key = "F5"}, kUnsupportedKeyText},
      {{.action = "press"}, kUnsupportedKeyText},
      {{.action = "navigate", .url = " https://example.test/a "}, ""},
      {{.action = "navigate", .url = "HTTP://127.0.0.1:8080/"}, ""},
      {{.action = "navigate", .url = "file:///etc/passwd"}, kErrNavigateUrl},
      {{.action = "navigate", .url = "javascript:alert(1)"}, kErrNavigateUrl},
      {{.action = "navigate", .url = "http:///nohost"}, kErrNavigateUrl},
      {{.action = "navigate", .url = "example.test"}, kErrNavigateUrl},
      {{.action = "navigate"}, kErrNavigateUrl},
      {{.action = "type"}, kErrUnknownAction},
      {{.action = ""}, kErrUnknownAction},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browserValidate(c.req), c.want) << "action " << c.req.action << " url " << c.req.url;
  }
  // browserCheckURL trims spaces and newlines and returns the cleaned URL as its first member.
  EXPECT_EQ(browserCheckURL("  http://a.test/x \n").first, "http://a.test/x");
}

TEST(BrowserShort, CollapsesWhiteSpaceAndCutsByCodePoints) {
  // Runs of spaces, tabs and newlines become one space and the ends are trimmed. The limit counts
  // code points, so each 'ä' counts once, and '…' is appended only when something was cut.
  EXPECT_EQ(browserShort("  a \t b\n\nc  ", 10), "a b c");
  EXPECT_EQ(browserShort("abcdef", 6), "abcdef");
  EXPECT_EQ(browserShort("abcdefg", 6), "abcdef…");
  EXPECT_EQ(browserShort("ääääää", 3), "äää…");
  EXPECT_EQ(browserShort("", 3), "");
}

TEST(BrowserLabel, ShowsTheTargetNeverTheTypedText) {
  const OutlineRef named{7, "textbox", "Card \"number\"", "f"};
  const OutlineRef blank{8, "button", "  ", "f"};
  struct Case {
    OutlineRef ref;
    BrowserRun req;
    std::string want;
  };
  // Labels quote the target name with inner quotes escaped; a blank name falls back to the role.
  // Key names are trimmed and capitalised, as in "enter" to "Enter". Typed text never appears,
  // while a select value is shown with its white space collapsed.
  const Case cases[] = {
      {named, {.action = "fill", .ref = 7, .text = "4111 1111"}, R"(browser: fill "Card \"number\"")"},
      {named, {.action = "FILL", .ref = 7, .text = "x"}, R"(browser: fill "Card \"number\"")"},
      {blank, {.action = "click", .ref = 8}, R"(browser: click "button")"},
      {{}, {.action = "press", .key = " enter "}, "browser: press Enter"},
      {{}, {.action = "press", .key = "pagedown"}, "browser: press PageDown"},
      {named,
       {.action = "select", .ref = 7, .value = "  Two\n words "},
       R"(browser: select "Two words" in "Card \"number\"")"},
      {{}, {.action = "navigate", .url = " http://a.test/p "}, "browser: navigate http://a.test/p"},
      {{}, {.action = "snapshot"}, "browser: snapshot"},
      {{}, {.action = " Back"}, "browser: back"},
  };
  for (const auto& c : cases) EXPECT_EQ(browserLabel(c.ref, c.req), c.want) << c.req.action;
  // Long names are cut at 80 characters, long addresses at 200.
  const OutlineRef longName{1, "link", std::string(100, 'n'), ""};
  EXPECT_EQ(browserLabel(longName, {.action = "click"}), "browser: click \"" + std::string(80, 'n') + "…\"");
  const std::string label =
      browserLabel({}, {.action = "navigate", .url = "http://a.test/?token=abcdefabcdefabcdefabcdef0123456789"});
  // Long addresses are cut at 200 characters, and the query value here must not appear in the
  // label.
  EXPECT_EQ(label.find("abcdefabcdefabcdefabcdef0123456789"), std::string::npos) << label;
}

TEST(BrowserDialogError, CleanedRedactedAndQuotedSafely) {
  const Redactor redact = outlineRedactor({"hunter22"});
  // Double quotes in the dialog text become single quotes, redacted words become [secret], and
  // white space collapses. The result is then quoted after kDialogPrefix.
  auto err = browserDialogError("Your \"code\" is hunter22\n\nok?", redact);
  EXPECT_TRUE(isBrowserError(err));
  EXPECT_EQ(err.message(), std::string(kDialogPrefix) + "\"Your 'code' is [secret] ok?\"");
  // A null redactor is accepted. The 250-character text is cut to 200 followed by '…'.
  auto longer = browserDialogError(std::string(250, 'x'), nullptr);
  EXPECT_EQ(longer.message(), std::string(kDialogPrefix) + "\"" + std::string(200, 'x') + "…\"");
}

TEST(BrowserErrorText, InItsOrder) {
  core::Context live;
  auto [ended, cancel] = core::withCancel(core::Context::background());
  cancel();
  struct Case {
    core::Error err;
    const core::Context* ctx;
    std::string want;
  };
  // Rules apply in order. A browser error passes through even on an ended context. The size limit
  // and a closed connection map to their own texts. A deadline, or any error once the context has
  // ended, becomes kErrTimedOut. Protocol and other errors get the "browser error: " prefix.
  const Case cases[] = {
      {browserError("the page raised an error"), &ended, "the page raised an error"},
      {cdpSizeLimitError(), &live, kErrTooLarge},
      {core::Error(kCdpClosed), &ended, kErrClosed},
      {core::Error(core::kDeadlineExceeded), &live, kErrTimedOut},
      {core::fail("anything").error(), &ended, kErrTimedOut},
      {makeCdpError(-32000, "No node with given id"), &live, "browser error: No node with given id"},
      {core::fail("odd reply").error(), &live, "browser error: odd reply"},
  };
  for (const auto& c : cases) EXPECT_EQ(browserErrorText(*c.ctx, c.err), c.want) << c.err.message();
}

TEST(BrowserErrorClass, ForTheLog) {
  // Each result error text maps to one short class for the log. An ok result gives an empty class,
  // and errors with no specific class, such as a missing ref or a failed start, fall into
  // rejected.
  const std::pair<BrowserResult, const char*> cases[] = {
      {{.ok = true}, ""},
      {{.error = "the person at the machine did not allow commands", .denied = true}, "denied"},
      {{.error = "busy"}, "busy"},
      {{.error = "timed out waiting for the person to allow commands"}, "consent_timeout"},
      {{.error = "could not decrypt secrets"}, "decrypt"},
      {{.error = "unknown ref — take a snapshot"}, "unknown_ref"},
      {{.error = "the page changed — take a snapshot"}, "page_changed"},
      {{.error = "timed out"}, "timeout"},
      {{.error = "the browser was closed"}, "closed"},
      {{.error = "no page is open — navigate first"}, "no_page"},
      {{.error = "the page is too large to read"}, "too_large"},
      {{.error = std::string(kDialogPrefix) + "\"hi\""}, "dialog"},
      {{.error = "net::ERR_NAME_NOT_RESOLVED"}, "navigation"},
      {{.error = "browser error: x"}, "protocol"},
      {{.error = "missing ref"}, "rejected"},
      {{.error = "could not start the browser"}, "rejected"},
  };
  for (const auto& [res, want] : cases) EXPECT_EQ(browserErrorClass(res), want) << res.error;
}

TEST(BrowserLogForms, NeverCarryTheTextOrTheValue) {
  BrowserRun req{.id = "9",
                 .action = " Fill",
                 .url = "https://u:pw@a.test/",
                 .ref = 3,
                 .text = "plain secret",
                 .textSealed = exec::Sealed{"e", "i", "c"},
                 .value = "chosen",
                 .key = "Tab"};
  // The log form keeps the action untrimmed, the ref and the key, and records only whether the
  // text was sealed. The user and password are stripped from the URL.
  const auto in = browserLogRequest(req);
  EXPECT_EQ(in.id, "9");
  EXPECT_EQ(in.action, " Fill");
  EXPECT_EQ(in.ref, 3);
  EXPECT_EQ(in.key, "Tab");
  EXPECT_TRUE(in.sealed);
  EXPECT_EQ(in.url.find("pw@"), std::string::npos) << in.url;
  const auto out = browserLogResult({.id = "9", .error = "busy", .outline = "ab€", .truncated = true});
  EXPECT_EQ(out.error, "busy");
  // outlineChars is 5 for "ab€", which is its length in UTF-8 bytes (1 + 1 + 3), not its three
  // code points.
  EXPECT_EQ(out.outlineChars, 5);
  EXPECT_TRUE(out.truncated);
}

}  // namespace
}  // namespace pontis::browser
