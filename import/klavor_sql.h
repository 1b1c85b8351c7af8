// Every query the legacy import sends to the legacy database. Texts and
// times are cast to VARCHAR so they arrive as the legacy server writes them;
// amounts arrive as their exact decimals.
#pragma once

namespace klavor_sql {

inline constexpr const char* kGroups =
    "SELECT FID, FIDPARENT, FGROUPNAME, FSTATE FROM TGOODSGROOP ORDER BY FID";

inline constexpr const char* kPersons =
    "SELECT FID, FTYPE, FGROUP, FSHORTNAME, FFULLNAME, FACTUALADDR, FPHONE, FEMAIL, FLEGALADDR, "
    "FBOSSNAME, FBOSSPOS, FBANKNAME, FBANKBIK, FBANKRAS, FBANKCOR, FINN, FKPP, FOGRN "
    "FROM TPERSON ORDER BY FID";

inline constexpr const char* kWarranties = "SELECT FID, FWARRANTYNAME FROM TWARRANTY";

inline constexpr const char* kLastPrices =
    "SELECT FGOODSID, FPURCH, FRETAIL FROM TDOCUMCONTENT ORDER BY FID";

inline constexpr const char* kGoods =
    "SELECT FID, FIDPARENT, FTYPE, FSTATE, FGOODSNAME, FBARCODE, FWARRANTY, FPRICE, FARTICLE, "
    "FCOMMENT FROM TGOODS ORDER BY FID";

inline constexpr const char* kStore =
    "SELECT FGOODSID, FAMOUNT, FPURCH, FRETAIL FROM TSTORE WHERE FAMOUNT > 0 "
    "ORDER BY FGOODSID, FID";

inline constexpr const char* kDocHeads =
    "SELECT FID, FTYPE, FDATE, CAST(FTIME AS VARCHAR(24)), FPERSON, FUSER, FSUMM, FSUMMZAK, "
    "COALESCE(FSETTLEMENT, 0), FCOMMENT FROM TDOCUMTITLES "
    "WHERE FSTATE = 2 AND FTYPE BETWEEN 0 AND 5 ORDER BY FID";

inline constexpr const char* kDocLines =
    "SELECT FDOCID, FGOODSID, FAMOUNT, FPURCH, FRETAIL, FDIFF FROM TDOCUMCONTENT ORDER BY FID";

inline constexpr const char* kUserSettingNames = "SELECT FID, FNAME FROM TUSERSCONFIGTYPES";

inline constexpr const char* kUserSettings = "SELECT FUSERID, FKEY, FVALUE FROM TUSERSCONFIG";

inline constexpr const char* kUsers =
    "SELECT FID, FSTATE, FLOGIN, FNAME, FLASTNAME, FPATRONIMIC FROM TUSERS ORDER BY FID";

inline constexpr const char* kCashDesk =
    "SELECT FIRST 1 FCASHDESKNAME FROM TCASHDESK ORDER BY FID";

inline constexpr const char* kShifts =
    "SELECT FID, CAST(FOPENED AS VARCHAR(24)), CAST(FCLOSED AS VARCHAR(24)), FUSER, FCALC, "
    "FACTUAL, FCOMMENT FROM TSESSIONS ORDER BY FID";

inline constexpr const char* kCashPayments =
    "SELECT FSESSION, FDATE, CAST(FTIME AS VARCHAR(24)), FSUMM, FCOMMENT, FUSER FROM TPAYMENTS "
    "WHERE FDOCID IS NULL AND FSESSION IS NOT NULL ORDER BY FID";

inline constexpr const char* kDocShifts =
    "SELECT FID, FSESSION FROM TDOCUMTITLES WHERE FSESSION IS NOT NULL AND FSTATE = 2";

inline constexpr const char* kServices = "SELECT FID FROM TGOODS WHERE FTYPE = 2";

inline constexpr const char* kRepairDocs =
    "SELECT FID, COALESCE(FSETTLEMENT, 0), FDATE, CAST(FTIME AS VARCHAR(24)) FROM TDOCUMTITLES "
    "WHERE FSTATE = 2 AND FTYPE BETWEEN 0 AND 5";

inline constexpr const char* kRepairLines =
    "SELECT FDOCID, FRETAIL, FDIFF FROM TDOCUMCONTENT ORDER BY FID";

}  // namespace klavor_sql
