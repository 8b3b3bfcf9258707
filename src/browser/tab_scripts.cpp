/*
 * Page-side function texts that are called with an element as `this`, each returning a status word
 * the caller branches on. The fill function either sets the value itself and answers "set", or
 * selects the old content and answers "typed" so the caller types over it; the select function
 * picks a list option.
 */
#include "browser/tab_scripts.hpp"

namespace pontis::browser {

// Answers "ok" whenever click() returns without throwing; it does not report whether the page
// reacted.
const char* const kClickFunction = "function(){ this.click(); return \"ok\"; }";

// Date-like fields and clearing go through the element class's own value
// setter (frameworks watch that one) with input and change events; other
// text is typed over the selected old content by the caller.
const char* const kFillFunction = R"JS(function(text) {
  const el = this;
  const tag = String(el.tagName || "").toUpperCase();
  if (tag === "SELECT") return "select";
  const editable = el.isContentEditable === true;
  if (tag !== "INPUT" && tag !== "TEXTAREA" && !editable) return "notfield";
  if (el.disabled || el.readOnly) return "readonly";
  let type = "";
  if (tag === "INPUT") {
    type = String(el.getAttribute("type") || "").toLowerCase();
    if (["checkbox", "radio", "file", "button", "submit", "reset", "image", "hidden"].includes(type)) return "notfield";
  }
  el.focus();
  if (tag !== "INPUT" && tag !== "TEXTAREA") {
    const range = document.createRange();
    range.selectNodeContents(el);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    if (text === "") {
      document.execCommand("delete");
      return "set";
    }
    return "typed";
  }
  if (["date", "time", "datetime-local", "month", "week", "color", "range"].includes(type) || text === "") {
    const proto = tag === "INPUT" ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    return "set";
  }
  el.select();
  return "typed";
})JS";

// Matching runs in two passes. The first compares trimmed label, exact value, then trimmed text;
// the second compares only label and value, case-insensitively. So " Blue " matches label "Blue"
// in the first pass, and "BLUE" matches it only in the second. A disabled list or a disabled
// option answers "readonly". Input and change fire only when the selection changes, so choosing
// the option already selected sends no events.
const char* const kSelectFunction = R"JS(function(wanted) {
  const el = this;
  if (String(el.tagName || "").toUpperCase() !== "SELECT") return "notselect";
  if (el.disabled) return "readonly";
  const norm = (s) => (s == null ? "" : String(s)).trim();
  const want = norm(wanted);
  const options = Array.from(el.options);
  let opt = options.find((o) => norm(o.label) === want || o.value === wanted || norm(o.text) === want);
  if (!opt) {
    const lower = want.toLowerCase();
    opt = options.find((o) => norm(o.label).toLowerCase() === lower || String(o.value).toLowerCase() === lower);
  }
  if (!opt) return "nooption";
  if (opt.disabled) return "readonly";
  el.focus();
  if (!opt.selected) {
    opt.selected = true;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }
  return "ok";
})JS";

}  // namespace pontis::browser
