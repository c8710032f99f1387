// Cost of rule selection and header editing per proxied request.

#include <string>

#include <benchmark/benchmark.h>

#include "proxy/header_edit.h"
#include "proxy/rule_select.h"

namespace {

// The request fills both the parsed fields and RawHeaders, so conditions on either path find data.
THeaderInfo sample_request() {
  THeaderInfo r;
  r.URI = "/shop/cart/view";
  r.QueryString = "item=42&ref=mail";
  r.Host = "shop.example.test";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
  r.Accept = "text/html,application/xhtml+xml";
  r.Cookie = "sid=abcdef0123456789; theme=dark";
  r.RawHeaders = "Host: shop.example.test\r\nUser-Agent: " + r.UserAgent +
                 "\r\nAccept: text/html,application/xhtml+xml\r\nCookie: " + r.Cookie + "\r\n";
  return r;
}

// 100 rules of three conditions each (OR, AND, AND); only the last rule matches the request.
ruletable hundred_rules(bool regex_conditions) {
  ruletable table;
  for (int i = 0; i < 100; ++i) {
    auto r = std::make_unique<rule>();
    r->id = i + 1;
    // Only rule 100 names the request's host. Every earlier rule fails at its second condition:
    // the host test leaves the running result false, and the AND on the path then holds, which
    // fails the rule. The walk therefore makes two evaluations per rule before reaching the last
    // one.
    const bool last = i == 99;
    const std::string host = last ? "shop.example.test" : "host" + std::to_string(i) + ".test";
    const int32_t fields[3] = {kFieldHost, kFieldUri, kFieldUserAgent};
    // Stars choose the simple comparison, as the tests show: a trailing star means starts with,
    // stars on both sides mean contains.
    const std::string simple_texts[3] = {host, "/shop*", "*Mozilla*"};
    const std::string regex_texts[3] = {"^" + host + "$", "^/shop/(cart|list)/", "Chrome/\\d+"};
    for (int j = 0; j < 3; ++j) {
      auto c = std::make_unique<act>();
      c->hfield = fields[j];
      c->mode = regex_conditions ? kModeRegex : kModeSimple;
      c->boolop = j == 0 ? kBoolOr : kBoolAnd;
      setsearchstr(*c, regex_conditions ? regex_texts[j] : simple_texts[j]);
      r->conditions.push_back(std::move(c));
    }
    table.push_back(std::move(r));
  }
  return table;
}

// The table and request are built before the timed loop, so only findmatch is measured.
void BM_FindMatchSimple(benchmark::State& state) {
  const ruletable table = hundred_rules(false);
  const THeaderInfo request = sample_request();
  // DoNotOptimize keeps the unused result, and so the call, from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(findmatch(table, request, "192.0.2.1"));
  // Checked after timing: if the wrong rule was chosen, the run reports an error instead of a
  // misleading time.
  if (findmatch(table, request, "192.0.2.1") != table.back().get())
    state.SkipWithError("the last rule was not chosen");
}
BENCHMARK(BM_FindMatchSimple);

void BM_FindMatchRegex(benchmark::State& state) {
  // Each Regex compiles at its first use, within the first iteration, so later iterations measure
  // matching alone.
  const ruletable table = hundred_rules(true);
  const THeaderInfo request = sample_request();
  for (auto _ : state) benchmark::DoNotOptimize(findmatch(table, request, "192.0.2.1"));
  if (findmatch(table, request, "192.0.2.1") != table.back().get())
    state.SkipWithError("the last rule was not chosen");
}
BENCHMARK(BM_FindMatchRegex);

// Five modifications on a header block of about 600 bytes.
void BM_ApplyMods(benchmark::State& state) {
  ModList mods;
  // Five modifications (add, delete, replace, replacesubs and subs), parsed once outside the timed
  // loop.
  parsemods(
      "add X-Forwarded-For: [clientip]\r\ndelete via\r\nreplace user-agent Chrome/\\d+\r\n Chrome/0"
      "\r\nreplacesubs cookie sid=(\\w+)\r\n session=$1\r\nsubs accept-language ^[a-z]+",
      mods);
  std::string block =
      "Host: shop.example.test\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;"
      "q=0.8\r\n"
      "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Referer: http://shop.example.test/shop/list?page=2&sort=price\r\n"
      "Cookie: sid=abcdef0123456789abcdef; theme=dark; consent=yes; cart=3\r\n"
      "Via: 1.1 upstream-cache\r\n"
      "Cache-Control: max-age=0\r\n"
      "Upgrade-Insecure-Requests: 1\r\n"
      "Connection: close\r\n";
  while (block.size() < 600) block += "X-Pad: padding-padding-padding\r\n";
  // The block is padded to at least 600 bytes; its size is reported as a counter so runs can be
  // compared by input size.
  state.counters["block_bytes"] = static_cast<double>(block.size());
  for (auto _ : state) {
    // A fresh path on each iteration, so every run starts from the same input whatever applymods
    // does with it.
    std::string path = "/shop/cart/view";
    benchmark::DoNotOptimize(applymods(mods, block, path, "192.0.2.1"));
  }
}
BENCHMARK(BM_ApplyMods);

}  // namespace
