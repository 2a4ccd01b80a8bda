// Event phases from folder names: a constant multilingual keyword table, full Unicode
// lower-casing with ICU, and a letter-or-digit boundary test for short ASCII keywords.
#include "synccore/events.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace synccore::events {
namespace {

struct Row {
    uint16_t phase;
    std::initializer_list<const char*> keywords;  // lower-case UTF-8
};

// Phases in order; within a row the keywords in the order ties are decided. Several Cyrillic
// entries are word stems and match any word that begins with them.
const std::array<Row, 12> table = {{
    // getting ready
    {1, {"getting ready", "get ready",   "gettingready", "bride prep",  "groom prep",  "preparation",  "prep",
         "makeup",        "make-up",     "make up",      "hair",        "morning",     "збори",        "зборы",
         "сборы",         "підготовка",  "подготовка",   "ранок",       "утро",        "vorbereitung", "ankleiden",
         "preparativos",  "preparación", "preparacion",  "préparatifs", "preparatifs", "preparativi",  "przygotowania",
         "készülődés",    "hazırlık",    "hazirlik",     "준비",        "化妆",        "准备"}},
    // first look
    {2,
     {"first look", "firstlook", "first-look", "first meet", "перша зустріч", "первая встреча", "erster blick",
      "primera vista", "premier regard", "primo sguardo", "pierwsze spojrzenie"}},
    // ceremony
    {3, {"ceremony", "cerimony", "ceremonie",    "cérémonie",  "ceremonia",  "cerimonia", "zeremonie", "trauung",
         "церемон",  "розпис",   "роспись",      "вінчан",     "венчан",     "реєстрац",  "регистрац", "church",
         "церква",   "церковь",  "kirche",       "iglesia",    "église",     "eglise",    "chiesa",    "kościół",
         "kosciol",  "ślub",     "slub",         "szertartás", "szertartas", "tören",     "toren",     "nikah",
         "vows",     "aisle",    "processional", "예식",       "仪式"}},
    // portraits
    {4,
     {"portrait",
      "portraits",
      "photoshoot",
      "photo shoot",
      "photosession",
      "photo session",
      "фотосесі",
      "фотосесс",
      "фотосет",
      "прогулянка",
      "прогулка",
      "fotoshooting",
      "paarshooting",
      "sesión de fotos",
      "sesion de fotos",
      "séance photo",
      "seance photo",
      "servizio fotografico",
      "sesja",
      "plener",
      "fotózás",
      "fotozas",
      "çekim",
      "cekim",
      "촬영",
      "外景"}},
    // cocktails
    {5,
     {"cocktail", "cocktails", "koktajl", "коктейль", "фуршет", "aperitivo", "aperitif", "apéritif", "sektempfang",
      "welcome drink"}},
    // reception and dinner
    {6,
     {"reception", "банкет",    "ресторан",     "restaurant", "dinner",      "вечеря",    "ужин",      "hochzeitsfeier",
      "banquete",  "recepción", "recepcion",    "réception",  "ricevimento", "przyjęcie", "przyjecie", "wesele",
      "lakodalom", "vacsora",   "düğün yemeği", "피로연",     "婚宴",        "宴会"}},
    // speeches and toasts
    {7, {"speech", "speeches", "toast",   "toasts",   "тост",     "промов",  "речь",    "речи",
         "rede",   "reden",    "brindis", "discours", "discorso", "przemów", "przemow", "toasty",
         "beszéd", "beszed",   "konuşma", "konusma",  "축사",     "致辞",    "祝酒"}},
    // first dance
    {8,
     {"first dance", "firstdance", "перший танець", "первый танец", "eröffnungstanz", "eroffnungstanz", "hochzeitstanz",
      "primer baile", "première danse", "premiere danse", "primo ballo", "pierwszy taniec", "nyitótánc", "nyitotanc",
      "ilk dans", "첫 춤", "第一支舞"}},
    // cake
    {9,
     {"cake", "cake cutting", "торт", "hochzeitstorte", "torte", "tarta", "pastel", "gâteau", "gateau", "torta", "tort",
      "pasta", "케이크", "蛋糕"}},
    // party and dancing
    {10,
     {"party",  "dance floor", "dancefloor", "dancing", "вечірка", "вечеринка", "дискотека", "танці", "танцы", "tanz",
      "fiesta", "soirée",      "soiree",     "festa",   "impreza", "zabawa",    "buli",      "parti", "파티",  "派对"}},
    // interviews and wishes
    {11,
     {"interview", "interviews", "інтерв", "интервь", "entrevista", "entretien", "intervista", "wywiad", "riport",
      "röportaj", "roportaj", "побажання", "пожелания", "wishes", "인터뷰", "采访", "访谈"}},
    // send-off
    {12,
     {"exit", "send off", "sendoff", "send-off", "farewell", "sparkler", "виїзд", "проводи", "auszug", "salida",
      "sortie", "uscita", "wyjście", "kijárat", "çıkış"}},
}};

// ASCII keywords this short match only as whole words ("hair" not in "hairstyle").
constexpr std::size_t whole_word_max_bytes = 4;

bool is_short_ascii(std::string_view kw) {
    if (kw.size() > whole_word_max_bytes) return false;
    for (unsigned char ch : kw) {
        if (ch >= 0x80) return false;
    }
    return true;
}

std::string normalise(std::string_view name) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(std::min<std::size_t>(name.size(), INT32_MAX))));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    for (char& ch : out) {
        if (ch == '.' || ch == '_') ch = ' ';
    }
    return out;
}

// Letters and digits of any script count as part of a word.
bool is_word_char(UChar32 cp) {
    return cp >= 0 && u_isalnum(cp);
}

// True when the code point before pos and the one at end (where present) are not word characters.
bool stands_alone(const std::string& text, std::size_t pos, std::size_t end) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    if (pos > 0) {
        auto i = static_cast<int32_t>(pos);
        UChar32 cp;
        U8_PREV(s, 0, i, cp);
        if (is_word_char(cp)) return false;
    }
    if (end < text.size()) {
        auto i = static_cast<int32_t>(end);
        UChar32 cp;
        U8_NEXT(s, i, len, cp);
        if (is_word_char(cp)) return false;
    }
    return true;
}

bool occurs(const std::string& text, std::string_view kw) {
    if (!is_short_ascii(kw)) return text.find(kw) != std::string::npos;
    for (std::size_t pos = text.find(kw); pos != std::string::npos; pos = text.find(kw, pos + 1)) {
        if (stands_alone(text, pos, pos + kw.size())) return true;
    }
    return false;
}

}  // namespace

uint16_t from_name(std::string_view name) {
    const std::string text = normalise(name);
    uint16_t phase = 0;
    std::size_t best_bytes = 0;
    for (const Row& row : table) {
        for (std::string_view kw : row.keywords) {
            // Only a strictly longer keyword replaces the first one met.
            if (kw.size() > best_bytes && occurs(text, kw)) {
                phase = row.phase;
                best_bytes = kw.size();
            }
        }
    }
    return phase;
}

uint16_t from_path(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > begin) pieces.push_back(path.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    if (pieces.size() < 2) return 0;
    // Innermost folder first; the last piece is the file name and is never examined.
    for (std::size_t k = pieces.size() - 1; k-- > 0;) {
        if (const uint16_t phase = from_name(pieces[k])) return phase;
    }
    return 0;
}

}  // namespace synccore::events
