// Status mapping and naming: the success-like NT statuses, the DOS byte
// layout (class low byte, code next, upper bytes ignored) and how the name
// lookup follows the flags of the last kept reply.
#include <gtest/gtest.h>

#include <cstring>

#include "vhb_sess/sess_internal.h"

namespace {

struct code_case {
  unsigned st;
  int is_nt;
  int want;
};

TEST(StatusCode, MapsNtAndDosValues) {
  const code_case cases[] = {
      {0xC000006Du, 1, VHSMB1C_E_AUTH},
      {0xC0000016u, 1, VHSMB1C_OK},  // more processing required: a logon leg
      {0x80000006u, 1, VHSMB1C_OK},  // no more files ends a search normally
      {0x80000005u, 1, VHSMB1C_OK},
      {0xC0000011u, 1, VHSMB1C_OK},
      {0xC0000043u, 1, VHSMB1C_E_PROTOCOL},  // unknown NT status
      // DOS: class in byte 0, byte 1 reserved, 16-bit code in bytes 2-3.
      {0x00050001u, 0, VHSMB1C_E_AUTH},      // ERRDOS/ERRnoaccess
      {0x00020001u, 0, VHSMB1C_E_NOTFOUND},  // ERRDOS/ERRbadfile
      {0x00000201u, 0, VHSMB1C_E_PROTOCOL},  // code 0 with junk in the reserved byte
      {0x00030001u, 0, VHSMB1C_E_PROTOCOL},  // ERRbadpath code 3
      {0x00060001u, 0, VHSMB1C_E_NOTFOUND},  // ERRbadpath code 6
      {0x00000003u, 0, VHSMB1C_E_NETWORK},
      {0x000000E3u, 0, VHSMB1C_E_LIMIT},
      {0x0000FF00u, 0, VHSMB1C_OK},           // class and code zero, reserved byte set
      {0x00010000u, 0, VHSMB1C_E_PROTOCOL},   // success class with a code
      {0x00050002u, 0, VHSMB1C_E_NOSESSION},  // ERRSRV/ERRinvnid: a bad TID
      {0x005B0002u, 0, VHSMB1C_E_NOSESSION},  // ERRSRV/ERRbaduid
      {0x00010002u, 0, VHSMB1C_E_UNSUPPORTED},
      {0x01050001u, 0, VHSMB1C_E_PROTOCOL},  // code 0x0105 is not code 5
      {0x00000077u, 0, VHSMB1C_E_PROTOCOL},  // unknown class
      // The caller's flag alone picks the table.
      {0x00050001u, 1, VHSMB1C_E_PROTOCOL},
      {0xC000006Du, 0, VHSMB1C_E_PROTOCOL},
      // The NT forms of the ERRSRV TID and UID errors, as NT-status servers
      // (Samba, the fake) answer them.
      {0x00050002u, 1, VHSMB1C_E_NOSESSION},
      {0x005B0002u, 1, VHSMB1C_E_NOSESSION},
  };
  for (const code_case &c : cases)
    EXPECT_EQ(vhb_status_code(c.st, c.is_nt), c.want) << std::hex << c.st << " nt=" << c.is_nt;
}

// Keeps a minimal 32-byte reply with the given Flags2 as the last reply.
void keep_reply(unsigned flags2) {
  g_s.rep_kept = 1;
  g_s.rep_flags2 = flags2;
}

TEST(StatusName, FollowsTheLastKeptReply) {
  g_s.rep_kept = 0;
  EXPECT_STREQ(vhb_status_name(&g_s, 0x00020001u), "UNKNOWN");  // nothing kept: read as NT
  EXPECT_STREQ(vhb_status_name(&g_s, 0xC000006Du), "LOGON_FAILURE");

  keep_reply(0x0001);  // a DOS reply
  EXPECT_STREQ(vhb_status_name(&g_s, 0x00020001u), "ERRbadfile");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x00C100E3u), "ERRsharing");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x000500E3u), "ERRxos");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x00030001u), "ERRbadpath");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x00050002u), "ERRinvnid");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x005B0002u), "ERRbaduid");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x0000u), "SUCCESS");
  // A value with NT severity bits is an NT status whatever was kept last.
  EXPECT_STREQ(vhb_status_name(&g_s, 0xC0000034u), "OBJECT_NAME_NOT_FOUND");
  EXPECT_STREQ(vhb_status_name(&g_s, 0xC0000043u), "UNKNOWN");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x80000006u), "NO_MORE_FILES");

  keep_reply(0xC001);  // an NT-status reply
  EXPECT_STREQ(vhb_status_name(&g_s, 0x00020001u), "UNKNOWN");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x0000u), "SUCCESS");
  EXPECT_STREQ(vhb_status_name(&g_s, 0xC0000016u), "MORE_PROCESSING_REQUIRED");
  EXPECT_STREQ(vhb_status_name(&g_s, 0xC0000043u), "UNKNOWN");
  // Statuses real servers answer a bad name and a refused NTLM logon with.
  EXPECT_STREQ(vhb_status_name(&g_s, 0xC0000033u), "OBJECT_NAME_INVALID");
  EXPECT_STREQ(vhb_status_name(&g_s, 0xC0000418u), "NTLM_BLOCKED");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x00050002u), "SMB_BAD_TID");
  EXPECT_STREQ(vhb_status_name(&g_s, 0x005B0002u), "SMB_BAD_UID");
  g_s.rep.n = 0;
}

}  // namespace
