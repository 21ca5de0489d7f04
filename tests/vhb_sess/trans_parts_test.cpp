// Transaction replies in several frames against a scripted server, on
// unsigned and signing sessions: search pages and the share list put
// together from 2, 3 and many frames cut at odd places (the listing and the
// table the same as from one frame), every part signed with the request's
// sequence number + 1; each hostile part fails the command with its text and
// breaks the session; and over the tunnel and the fake link, which bring one
// frame per request, a split reply is still refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "vhb_fake/vhb_fake.h"
#include "vhb_sess/scripted_servers.h"

namespace {

using namespace searchtest;
using vhbtest::Accept;

constexpr unsigned kCreate = VHB_CMD_NT_CREATE_ANDX, kClose = VHB_CMD_CLOSE, kFirst = 0x3201,
                   kNext = 0x3202;
constexpr unsigned kTree = VHB_CMD_TREE_CONNECT_ANDX, kTrans = VHB_CMD_TRANSACTION;
constexpr const char kLost[] = "the connection to the server was lost; connect again";
constexpr unsigned kFirstSeq = 2;

// How the scripted server signs one frame on a signing session.
enum class Sig { kGood, kCorrupt, kNextNumber, kNone };

// One frame of a reply in several: the slices of the parameter and data
// blocks it carries and what it says besides them.
struct Part {
  size_t p_at = 0, p_n = 0;  // parameter bytes [p_at, p_at + p_n)
  size_t d_at = 0, d_n = 0;  // data bytes [d_at, d_at + d_n)
  std::string extra;         // bytes after the data slice, beyond the block
  // -1: where the slice stands, and 0 for an empty slice (as Samba sends).
  int pdisp = -1, ddisp = -1;
  int total_p = -1, total_d = -1;  // -1: the blocks' sizes
  uint32_t status = 0;
  int mid_delta = 0;  // added to the request's MID
  int cmd = -1;       // -1: the request's
  int wc = 10;
  int doff = -1;
  Sig sig = Sig::kGood;
  size_t announce = 0;  // >0: only an NBSS header announcing this many bytes goes out
  size_t sent = 0;      // >0: only this many bytes of the framed part go out
};
// The frames of one reply from the sizes of its parameter and data blocks.
using Plan = std::function<std::vector<Part>(size_t pn, size_t dn)>;

// The parameters and sizes[0] data bytes in the first frame, then frames of
// the following sizes, and the rest of the data in the last one.
Plan cut(std::vector<size_t> sizes) {
  return [sizes](size_t pn, size_t dn) {
    std::vector<Part> v;
    size_t at = 0;
    for (size_t i = 0; i <= sizes.size(); i++) {
      if (i > 0 && at == dn) break;
      Part p;
      if (i == 0) p.p_n = pn;
      p.d_at = at;
      p.d_n = i < sizes.size() ? std::min(sizes[i], dn - at) : dn - at;
      at += p.d_n;
      v.push_back(p);
    }
    return v;
  };
}

// The parameters and `first` data bytes, then frames of `step` bytes.
Plan pieces(size_t first, size_t step) {
  return [first, step](size_t pn, size_t dn) {
    std::vector<Part> v(1);
    v[0].p_n = pn;
    v[0].d_n = std::min(first, dn);
    for (size_t at = v[0].d_n; at < dn; at += step) {
      Part p;
      p.d_at = at;
      p.d_n = std::min(step, dn - at);
      v.push_back(p);
    }
    return v;
  };
}

// Exactly n frames: the parameters alone, one data byte in each frame after
// them, and the rest of the data in the last.
Plan in_frames(size_t n) {
  return [n](size_t pn, size_t dn) {
    EXPECT_GE(dn, n - 1) << "the page is too small for " << n << " frames";
    std::vector<Part> v(1);
    v[0].p_n = pn;
    for (size_t i = 1; i < n && i - 1 < dn; i++) {
      Part p;
      p.d_at = i - 1;
      p.d_n = i + 1 < n ? 1 : dn - (i - 1);
      v.push_back(p);
    }
    return v;
  };
}

// Three frames (the parameters and 1001 data bytes, 2000 bytes, the rest),
// then changed by f.
Plan changed(std::function<void(std::vector<Part> &, size_t pn, size_t dn)> f) {
  return [f](size_t pn, size_t dn) {
    std::vector<Part> v = cut({1001, 2000})(pn, dn);
    EXPECT_EQ(v.size(), 3u) << "the page is too small to change";
    if (v.size() == 3) f(v, pn, dn);
    return v;
  };
}

std::string part_msg(const Req &q, const std::string &params, const std::string &data,
                     const Part &pt) {
  TransOpt o;
  o.wc = pt.wc;
  o.doff = pt.doff;
  o.status = pt.status;
  o.total_p = pt.total_p >= 0 ? pt.total_p : (int)params.size();
  o.total_d = pt.total_d >= 0 ? pt.total_d : (int)data.size();
  o.pdisp = pt.pdisp >= 0 ? (unsigned)pt.pdisp : pt.p_n ? (unsigned)pt.p_at : 0u;
  o.ddisp = pt.ddisp >= 0                 ? (unsigned)pt.ddisp
            : pt.d_n || !pt.extra.empty() ? (unsigned)pt.d_at
                                          : 0u;
  std::string m =
      trans_reply(q, params.substr(pt.p_at, pt.p_n), data.substr(pt.d_at, pt.d_n) + pt.extra, o);
  if (pt.mid_delta) {
    const unsigned mid = (q.mid() + (unsigned)pt.mid_delta) & 0xFFFF;
    m[30] = (char)(uint8_t)mid;
    m[31] = (char)(uint8_t)(mid >> 8);
  }
  if (pt.cmd >= 0) m[4] = (char)(uint8_t)pt.cmd;
  return m;
}

// A bare message in one NBSS frame announcing `len` bytes.
std::string nbss(const std::string &m, size_t len) {
  std::string h(4, '\0');
  h[1] = (char)(uint8_t)(len >> 16);
  h[2] = (char)(uint8_t)(len >> 8);
  h[3] = (char)(uint8_t)len;
  return h + m;
}

// Every record of the session's listing: name, path, folder, size, mtime,
// attributes, hidden.
std::vector<std::string> records() {
  std::vector<std::string> v;
  for (size_t i = 0; i < g_s.list.items.n; i++) {
    const vhb_item &it = g_s.list.items.p[i];
    char path[VHB_ITEM_PATH_CAP];
    EXPECT_GE(vhb_item_path(&g_s.list, &it, path, sizeof path), 0);
    v.push_back(std::string(vhb_item_name(&g_s.list, &it)) + "|" + path + "|" +
                (it.folder ? "dir" : "file") + "|" + std::to_string(it.size) + "|" +
                std::to_string(it.mtime_ms) + "|" + std::to_string(it.attrs) +
                (it.hidden ? "|hidden" : ""));
  }
  return v;
}

std::vector<std::string> share_table() {
  std::vector<std::string> v;
  for (int i = 0; i < g_s.n_shares; i++) v.push_back(g_s.share_names[i]);
  return v;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A session against a scripted server that answers with the frames its
// parts hooks make, signing each (on a signing session) as the plan says.
class PartsPeer : public SessTest {
 protected:
  template <class Srv>
  void run_with(Srv *srv, int steps, bool close_after = false) {
    {
      std::lock_guard<std::mutex> g(mu_);
      seq_ = kFirstSeq;
      meta_.clear();
      faults_.clear();
      frames_out_ = 0;
    }
    std::vector<PeerStep> script{Accept()};
    for (int i = 0; i < steps; i++)
      script.push_back(vhbtest::RespondRaw([this, srv](const std::string &m) {
        Req q{m};
        return wire(q, srv->serve_parts(q));
      }));
    if (close_after) script.push_back(vhbtest::CloseNow());
    peer_ = std::make_unique<LoopbackPeer>(std::move(script));
    ASSERT_TRUE(peer_->listening()) << peer_->why_not();
    connect_logged_on(peer_->port());
    if (signing_) {
      g_s.signing_on = 1;
      g_s.extsec = 1;
      g_s.sign_seq = kFirstSeq;
      memcpy(g_s.session_key, key_.data(), sizeof g_s.session_key);
    }
  }

  // A FolderServer parts hook: search reply `page` (every one when -1) as
  // the plan's frames.
  std::function<std::vector<std::string>(const Req &, int, const std::string &,
                                         const std::string &)>
  split(Plan plan, int page = -1) {
    return [this, plan, page](const Req &q, int idx, const std::string &params,
                              const std::string &data) {
      std::vector<std::string> v;
      if (page >= 0 && idx != page) return v;
      return frames_of(q, plan, params, data);
    };
  }
  // An IpcServer parts hook: the NetrShareEnum answer as the plan's frames.
  std::function<std::vector<std::string>(const Req &, const std::string &)> split_pdu(Plan plan) {
    return
        [this, plan](const Req &q, const std::string &pdu) { return frames_of(q, plan, "", pdu); };
  }

  // Waits for the script's end; no failure on the peer and every request
  // signed as it should have been.
  void expect_peer_clean() {
    ASSERT_TRUE(peer_->wait_done());
    const auto errors = peer_->errors();
    EXPECT_TRUE(errors.empty()) << errors[0];
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_TRUE(faults_.empty()) << faults_[0];
  }
  int frames_out() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_out_;
  }

  // Declared after a server on the stack: the peer, whose thread calls the
  // server, stops before the server goes, even when an assertion returns.
  struct PeerGuard {
    explicit PeerGuard(PartsPeer *t) : t_(t) {}
    ~PeerGuard() { t_->peer_.reset(); }
    PartsPeer *t_;
  };

  bool signing_ = false;
  std::unique_ptr<LoopbackPeer> peer_;

 private:
  std::vector<std::string> frames_of(const Req &q, const Plan &plan, const std::string &params,
                                     const std::string &data) {
    std::vector<Part> parts = plan(params.size(), data.size());
    std::vector<std::string> v;
    for (const Part &pt : parts) v.push_back(part_msg(q, params, data, pt));
    std::lock_guard<std::mutex> g(mu_);
    meta_ = parts;
    return v;
  }

  // The answer's frames as they go out (on the peer's thread).
  std::string wire(const Req &q, const std::vector<std::string> &frames) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Part> meta;
    meta.swap(meta_);
    const uint32_t seq = seq_;
    seq_ += 2;
    if (signing_ && q.sig() != ref_sig(key_, seq, q.m))
      faults_.push_back("request signature wrong for " + std::to_string(seq));
    std::string out;
    for (size_t i = 0; i < frames.size(); i++) {
      const Part *pt = i < meta.size() ? &meta[i] : nullptr;
      std::string f = frames[i];
      if (signing_) {
        switch (pt ? pt->sig : Sig::kGood) {
          case Sig::kGood:
            f = ref_signed(key_, seq + 1, f);
            break;
          case Sig::kCorrupt:
            f = ref_signed(key_, seq + 1, f);
            f[15] ^= 0x20;
            break;
          case Sig::kNextNumber:
            f = ref_signed(key_, seq + 3, f);
            break;
          case Sig::kNone:
            break;
        }
      }
      frames_out_++;
      if (pt && pt->announce) {
        out += nbss("", pt->announce);
        break;
      }
      const std::string framed = nbss(f, f.size());
      if (pt && pt->sent) {
        out += framed.substr(0, pt->sent);
        break;
      }
      out += framed;
    }
    return out;
  }

  const std::string key_ = std::string(16, '\x5A');
  std::mutex mu_;
  uint32_t seq_ = kFirstSeq;
  std::vector<Part> meta_;
  std::vector<std::string> faults_;
  int frames_out_ = 0;
};

class TransParts : public PartsPeer, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PartsPeer::SetUp();
    signing_ = GetParam();
  }
  // 430 files and three names outside ASCII: three search pages of 200.
  static void fill(FolderServer *srv) {
    srv->entries = files(430);
    srv->entries.insert(srv->entries.begin() + 5, file_entry("日本語の名前 😀.flac", 77));
    srv->entries.insert(srv->entries.begin() + 199, dir_entry("Ünïcødé"));
    srv->entries.insert(srv->entries.begin() + 300, file_entry(std::string(300, 'L'), 5));
  }
  // A previous listing that a failed one must leave alone.
  static void previous() { install_listing("Old", "was", {{"before", 3}}); }
  static void expect_previous() {
    EXPECT_STREQ(g_s.list.share, "Old");
    EXPECT_EQ(records(), std::vector<std::string>{"before|was/before|file|3|-1|128"});
  }
};

TEST_P(TransParts, SearchPagesInSeveralFramesListAsFromOne) {
  std::vector<std::string> want;
  {
    FolderServer srv;
    const PeerGuard guard(this);
    fill(&srv);
    run_with(&srv, 5);
    ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), 0) << vhb_error();
    want = records();
    ASSERT_EQ(want.size(), 433u);
    EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kCreate, kFirst, kNext, kNext, kClose}));
    expect_peer_clean();
    EXPECT_EQ(frames_out(), 5) << "the reference came one frame per request";
  }
  const std::string odd = "日本語の名前 😀.flac|d/日本語の名前 😀.flac|file|77|1700000000000|32";
  ASSERT_NE(std::find(want.begin(), want.end(), odd), want.end());

  // Later parts without parameters give their displacement as 0 (Samba) or
  // as where the parameters ended (both say nothing).
  Plan pdisp_after = [](size_t pn, size_t dn) {
    std::vector<Part> v = cut({1001, 2000})(pn, dn);
    for (size_t i = 1; i < v.size(); i++) v[i].pdisp = (int)pn;
    return v;
  };
  Plan empty_between = [](size_t pn, size_t dn) {
    std::vector<Part> v = cut({1001})(pn, dn);
    v.insert(v.begin() + 1, Part{});
    return v;
  };
  // The parameters come in two frames, the last byte with the first data.
  Plan params_split = [](size_t pn, size_t dn) {
    std::vector<Part> v = cut({0, 1001})(pn, dn);
    v[0].p_n = pn - 1;
    v[1].p_at = pn - 1;
    v[1].p_n = 1;
    return v;
  };
  // The first frame announces more data than the reply holds; the later
  // ones the real total (totals may shrink).
  Plan shrinking = [](size_t pn, size_t dn) {
    std::vector<Part> v = cut({1001, 2000})(pn, dn);
    v[0].total_d = (int)dn + 1000;
    return v;
  };
  struct {
    const char *what;
    Plan plan;
  } cases[] = {
      {"two frames, the data cut at an odd offset", cut({1001})},
      {"three frames: the parameters alone, then the data cut inside a name", cut({0, 4097})},
      {"frames of 97 bytes", pieces(97, 97)},
      {"1024 frames, the most one reply may take", in_frames(1024)},
      {"later parts give ParameterDisplacement after the parameters", pdisp_after},
      {"an empty part between two", empty_between},
      {"the parameters in two parts", params_split},
      {"totals that shrink to what the parts bring", shrinking},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    FolderServer srv;
    const PeerGuard guard(this);
    fill(&srv);
    srv.parts = split(c.plan);
    run_with(&srv, 10);
    ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), 0) << vhb_error();
    EXPECT_EQ(records(), want);
    // Every frame was read: the next listing on this connection (and its
    // signing sequence) is in step.
    ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), 0) << vhb_error();
    EXPECT_EQ(records(), want);
    EXPECT_EQ(g_s.broken, 0);
    EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kCreate, kFirst, kNext, kNext, kClose, kCreate,
                                                     kFirst, kNext, kNext, kClose}));
    for (const Req &q : srv.requests()) {
      if (q.cmd() == VHB_CMD_TRANSACTION2) {
        EXPECT_EQ(rd16(q.words(), 6), 0xFFFFu) << "MaxDataCount";
      }
    }
    expect_peer_clean();
    EXPECT_GE(frames_out(), 10 + 6) << "every page came in several frames";
  }
}

TEST_P(TransParts, HostilePartsFailTheSearchAndBreakTheSession) {
  struct Case {
    const char *what;
    int page;  // the search reply that is split: 0 FIND_FIRST2, 1 the first FIND_NEXT2
    Plan plan;
    int code;
    std::string text;  // {mid}: the request's MID, {other}: that MID + 7
    bool signing_only = false;
    bool close_after = false;
  };
  const Case cases[] = {
      {"a part that overlaps the one before", 0, changed([](auto &v, size_t, size_t) {
         v[1].d_at = 1000;
         v[1].d_n = 2001;
       }),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply part does not follow the one before"},
      {"a part that leaves a gap", 0, changed([](auto &v, size_t, size_t) {
         v[1].d_at = 1002;
         v[1].d_n = 1999;
       }),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply part does not follow the one before"},
      {"a first part whose data does not start at 0", 0,
       changed([](auto &v, size_t, size_t) { v[0].ddisp = 1; }), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2 reply part does not follow the one before"},
      {"a part that brings the parameters again", 0,
       changed([](auto &v, size_t pn, size_t) { v[1].p_n = pn; }), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2 reply part does not follow the one before"},
      {"a part that runs past the data total", 0,
       changed([](auto &v, size_t, size_t) { v[2].extra = std::string(8, 'x'); }),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply part lies outside its totals"},
      {"a data total that grows", 0,
       changed([](auto &v, size_t, size_t dn) { v[1].total_d = (int)dn + 1; }), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2 reply part lies outside its totals"},
      {"a parameter total that grows", 0,
       changed([](auto &v, size_t pn, size_t) { v[1].total_p = (int)pn + 2; }), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2 reply part lies outside its totals"},
      {"a total that shrinks below what came", 0, changed([](auto &v, size_t, size_t) {
         v[1].total_d = 1000;
         v[1].d_n = 0;
         v.resize(2);
       }),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply part lies outside its totals"},
      {"a part with another MID", 0, changed([](auto &v, size_t, size_t) { v[1].mid_delta = 7; }),
       VHSMB1C_E_PROTOCOL, "the reply mid {other} answers another request ({mid})"},
      {"a part of another command", 0, changed([](auto &v, size_t, size_t) { v[1].cmd = 0x25; }),
       VHSMB1C_E_PROTOCOL, "the reply command 25 does not answer 32"},
      {"a part with a warning status", 0,
       changed([](auto &v, size_t, size_t) { v[2].status = VHB_ST_BUFFER_OVERFLOW; }),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2: BUFFER_OVERFLOW"},
      {"a part with an error status", 0,
       changed([](auto &v, size_t, size_t) { v[1].status = 0xC0000022u; }), VHSMB1C_E_AUTH,
       "FIND_FIRST2: ACCESS_DENIED"},
      {"a part without words", 0, changed([](auto &v, size_t, size_t) { v[1].wc = 0; }),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply WordCount 0"},
      {"a part whose data lies outside its frame", 0,
       changed([](auto &v, size_t, size_t) { v[1].doff = 0xFFF0; }), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2 data lies outside the frame"},
      {"the connection closed before the last part", 0,
       changed([](auto &v, size_t, size_t) { v.resize(2); }), VHSMB1C_E_NETWORK,
       "the server closed the connection", false, true},
      {"the connection closed inside a part", 0,
       changed([](auto &v, size_t, size_t) { v[1].sent = 100; }), VHSMB1C_E_NETWORK,
       "the server closed the connection", false, true},
      {"a reply in 1025 frames", 0, in_frames(1025), VHSMB1C_E_PROTOCOL,
       "FIND_FIRST2 reply takes more than 1024 frames"},
      {"empty parts without end", 0, changed([](auto &v, size_t, size_t) {
         v.resize(1);
         v.resize(1100);
       }),
       VHSMB1C_E_PROTOCOL, "FIND_FIRST2 reply takes more than 1024 frames"},
      {"a part larger than the frame bound", 0,
       changed([](auto &v, size_t, size_t) { v[1].announce = VHB_MAX_FRAME + 1; }), VHSMB1C_E_LIMIT,
       "the peer announced a 4194305-byte frame"},
      {"FIND_NEXT2: a part that leaves a gap", 1, changed([](auto &v, size_t, size_t) {
         v[2].d_at += 1;
         v[2].d_n -= 1;
       }),
       VHSMB1C_E_PROTOCOL, "FIND_NEXT2 reply part does not follow the one before"},
      {"FIND_NEXT2: a data total that grows", 1,
       changed([](auto &v, size_t, size_t dn) { v[2].total_d = (int)dn + 4; }), VHSMB1C_E_PROTOCOL,
       "FIND_NEXT2 reply part lies outside its totals"},
      {"a part whose signature does not verify", 0,
       changed([](auto &v, size_t, size_t) { v[1].sig = Sig::kCorrupt; }), VHSMB1C_E_PROTOCOL,
       "the reply signature does not verify", true},
      {"a part signed with the next sequence number", 0,
       changed([](auto &v, size_t, size_t) { v[2].sig = Sig::kNextNumber; }), VHSMB1C_E_PROTOCOL,
       "the reply signature does not verify", true},
      {"an unsigned part", 0, changed([](auto &v, size_t, size_t) { v[1].sig = Sig::kNone; }),
       VHSMB1C_E_PROTOCOL, "the reply signature does not verify", true},
  };
  for (const Case &c : cases) {
    if (c.signing_only && !signing_) continue;
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    FolderServer srv;
    const PeerGuard guard(this);
    srv.entries = files(450);
    srv.parts = split(c.plan, c.page);
    run_with(&srv, 2 + c.page, c.close_after);
    previous();
    const long long before = g_s.frames_sent;
    EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), c.code);
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u + (size_t)c.page);
    const unsigned mid = reqs.back().mid();
    const std::string text = replace_all(replace_all(c.text, "{mid}", std::to_string(mid)),
                                         "{other}", std::to_string(mid + 7));
    EXPECT_EQ(std::string(vhb_error()), text);
    EXPECT_EQ(g_s.broken, 1) << "frames of the reply may still be on their way";
    EXPECT_EQ(g_s.frames_sent - before, 2 + c.page) << "not even the folder's CLOSE went out";
    expect_previous();
    // Nothing more goes out on this connection.
    EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), VHSMB1C_E_NOSESSION);
    EXPECT_STREQ(vhb_error(), kLost);
    EXPECT_EQ(g_s.frames_sent - before, 2 + c.page);
    std::vector<unsigned> sent{kCreate, kFirst};
    if (c.page == 1) sent.push_back(kNext);
    EXPECT_EQ(srv.commands(), sent);
    expect_peer_clean();
  }
}

// The share list: 300 shares (the first 256 kept) in one NetrShareEnum
// answer of about 28 KB, which a TRANSACTION reply brings in several frames.
std::vector<Share> many_shares() {
  std::vector<Share> v;
  for (int i = 0; i < 300; i++) v.push_back(Share{"Share" + std::to_string(i)});
  return v;
}

TEST_P(TransParts, AShareListInSeveralFrames) {
  std::vector<std::string> want;
  {
    IpcServer srv;
    const PeerGuard guard(this);
    srv.shares = many_shares();
    run_with(&srv, 5);
    ASSERT_EQ(vhb_srvsvc_share_enum(&g_s), 0) << vhb_error();
    want = share_table();
    ASSERT_EQ(want.size(), 256u);
    EXPECT_EQ(want.back(), "Share255");
    expect_peer_clean();
  }
  struct {
    const char *what;
    Plan plan;
  } cases[] = {
      {"two frames", cut({4001})},
      {"three frames, the first with one byte", cut({1, 9999})},
      {"frames of 331 bytes", pieces(331, 331)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    IpcServer srv;
    const PeerGuard guard(this);
    srv.shares = many_shares();
    srv.enum_parts = split_pdu(c.plan);
    run_with(&srv, 9);
    ASSERT_EQ(vhb_srvsvc_share_enum(&g_s), 0) << vhb_error();
    EXPECT_EQ(share_table(), want);
    ASSERT_EQ(vhb_srvsvc_share_enum(&g_s), 0) << vhb_error();
    EXPECT_EQ(share_table(), want);
    EXPECT_EQ(g_s.broken, 0);
    EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kTree, kCreate, kTrans, kTrans, kClose,
                                                     kCreate, kTrans, kTrans, kClose}));
    expect_peer_clean();
    EXPECT_GE(frames_out(), 9 + 2) << "both answers came in several frames";
  }

  struct {
    const char *what;
    Plan plan;
    int code;
    const char *text;
    bool signing_only = false;
    bool close_after = false;
  } hostile[] = {
      {"a part that leaves a gap", changed([](auto &v, size_t, size_t) { v[1].d_at += 2; }),
       VHSMB1C_E_PROTOCOL, "TRANS reply part does not follow the one before"},
      {"a data total that grows",
       changed([](auto &v, size_t, size_t dn) { v[2].total_d = (int)dn + 1; }), VHSMB1C_E_PROTOCOL,
       "TRANS reply part lies outside its totals"},
      {"the connection closed before the last part",
       changed([](auto &v, size_t, size_t) { v.resize(2); }), VHSMB1C_E_NETWORK,
       "the server closed the connection", false, true},
      {"a part whose signature does not verify",
       changed([](auto &v, size_t, size_t) { v[2].sig = Sig::kCorrupt; }), VHSMB1C_E_PROTOCOL,
       "the reply signature does not verify", true},
  };
  for (const auto &c : hostile) {
    if (c.signing_only && !signing_) continue;
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    IpcServer srv;
    const PeerGuard guard(this);
    srv.shares = many_shares();
    srv.enum_parts = split_pdu(c.plan);
    run_with(&srv, 4, c.close_after);
    const long long before = g_s.frames_sent;
    EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), c.code);
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(g_s.broken, 1);
    EXPECT_EQ(g_s.frames_sent - before, 4) << "not even the pipe's CLOSE went out";
    EXPECT_EQ(g_s.n_shares, 0);
    EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), VHSMB1C_E_NOSESSION);
    EXPECT_STREQ(vhb_error(), kLost);
    EXPECT_EQ(g_s.frames_sent - before, 4);
    EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kTree, kCreate, kTrans, kTrans}));
    expect_peer_clean();
  }
}

INSTANTIATE_TEST_SUITE_P(Signing, TransParts, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "signed" : "unsigned"; });

// ---- transports that bring one frame per request -------------------------------

// The fake link with its answers to FIND_FIRST2 cut to their first part:
// half the data, the totals as they were.
int (*g_fake_frame)(void *, const unsigned char *, size_t, vhb_buf *, vhb_sink *, int, long long);
bool g_cut_first;
std::vector<std::string> g_fake_finds;

int cutting_frame(void *ctx, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                  int timeout_ms, long long from_ms) {
  const int r = g_fake_frame(ctx, req, rn, rep, sink, timeout_ms, from_ms);
  if (r != 0 || rn < 33 + 30 || req[4] != VHB_CMD_TRANSACTION2) return r;
  const std::string q(reinterpret_cast<const char *>(req), rn);
  g_fake_finds.push_back(q);
  std::string m(rep->p, rep->n);
  if (!g_cut_first || rd16(q, 33 + 28) != 1 || m.size() < 55 || (uint8_t)m[32] != 10) return r;
  const unsigned dcount = rd16(m, 45), doff = rd16(m, 47);
  if (dcount < 2 || doff + dcount > m.size()) return r;
  const unsigned keep = (dcount / 2) | 1;
  m.resize(doff + keep);
  m.replace(45, 2, le16(keep));
  m.replace(53, 2, le16((unsigned)(m.size() - 55)));
  rep->n = 0;
  vhb_buf_put(rep, m.data(), m.size());
  return rep->oom ? -1 : 0;
}

class OneFramePerRequest : public PartsPeer {
 protected:
  void TearDown() override {
    PartsPeer::TearDown();
    vhb_fake_load(nullptr);
    g_s.host_io = nullptr;
    g_cut_first = false;
    g_fake_finds.clear();
  }
  // The tunnel over the library's own record, to the scripted peer.
  template <class Srv>
  void tunnel_to(Srv *srv, int steps) {
    std::vector<PeerStep> script{Accept()};
    for (int i = 0; i < steps; i++)
      script.push_back(vhbtest::RespondRaw([srv](const std::string &m) {
        std::string out;
        for (const std::string &f : srv->serve_parts(Req{m})) out += nbss(f, f.size());
        return out;
      }));
    peer_ = std::make_unique<LoopbackPeer>(std::move(script));
    ASSERT_TRUE(peer_->listening()) << peer_->why_not();
    g_s.mode = VHB_MODE_IO;
    g_s.host_io = vhb_canned_socket();
    ASSERT_EQ(vhb_transport_rebuild(&g_s), 0);
    ASSERT_EQ(g_s.io.send, nullptr);
    // The record connects with the first frame it carries.
    ASSERT_EQ(g_s.io.connect(g_s.io.ctx, "127.0.0.1", peer_->port(), 2000), 0) << vhb_error();
    g_s.connected = 1;
    g_s.authenticated = 1;
    g_s.negotiated = 1;
    g_s.flags2 = 0xC801;
    g_s.max_buffer = 16644;
    g_s.uid = 0x4001;
  }
};

TEST_F(OneFramePerRequest, TheTunnelRefusesASplitReply) {
  {
    FolderServer srv;
    const PeerGuard guard(this);
    srv.entries = files(450);
    srv.parts = split(cut({1001}), 0);
    tunnel_to(&srv, 3);
    install_listing("Old", "was", {{"before", 3}});
    EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "d", kTid), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), "FIND_FIRST2 reply comes in several parts");
    EXPECT_STREQ(g_s.list.share, "Old");
    const auto reqs = srv.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(rd16(reqs[1].words(), 6), 16644u - 128)
        << "without a stream a page is asked to fit one frame";
    // The part the record left on its connection is no answer to the
    // folder's CLOSE.
    EXPECT_EQ(g_s.broken, 1);
  }
  vhb_sess_reset(&g_s);
  {
    IpcServer srv;
    const PeerGuard guard(this);
    srv.shares = many_shares();
    srv.enum_parts = split_pdu(cut({4001}));
    tunnel_to(&srv, 5);
    EXPECT_EQ(vhb_srvsvc_share_enum(&g_s), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), "TRANS reply comes in several parts");
    EXPECT_EQ(g_s.n_shares, 0);
  }
}

TEST_F(OneFramePerRequest, TheFakeLinkRefusesASplitReply) {
  ASSERT_EQ(vhb_fake_load(R"({"shares":[{"name":"Media","root":[
      {"name":"big","children":[],"generate":600}]}]})"),
            0);
  g_s.mode = VHB_MODE_FAKE;
  g_s.fake_link = vhb_fake_link_io;
  ASSERT_EQ(vhb_transport_rebuild(&g_s), 0);
  ASSERT_EQ(g_s.io.send, nullptr);
  snprintf(g_s.host, sizeof g_s.host, "fake");
  g_s.guest = 1;
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  unsigned tid = 0;
  ASSERT_EQ(vhb_tree_find_or_connect(&g_s, "Media", &tid), 0) << vhb_error();
  g_fake_frame = g_s.io.frame;
  g_s.io.frame = cutting_frame;

  // As the fake answers, the folder lists in pages that each fit one frame.
  ASSERT_EQ(vhb_query_directory_all(&g_s, "Media", "big", tid), 0) << vhb_error();
  EXPECT_EQ(g_s.list.n_items, 600);
  ASSERT_GE(g_fake_finds.size(), 2u);
  const unsigned want =
      (g_s.max_buffer >= 1024 && g_s.max_buffer < 16644 ? (unsigned)g_s.max_buffer : 16644u) - 128;
  for (const std::string &q : g_fake_finds) EXPECT_EQ(rd16(q, 33 + 6), want) << "MaxDataCount";

  g_cut_first = true;
  EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "big", tid), VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhb_error(), "FIND_FIRST2 reply comes in several parts");
  EXPECT_EQ(g_s.list.n_items, 600) << "the listing before stays";
  g_cut_first = false;
  EXPECT_EQ(vhb_query_directory_all(&g_s, "Media", "big", tid), 0) << vhb_error();
}

}  // namespace
