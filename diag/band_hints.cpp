/*
 * Turns a frequency in MHz into a short label for the service likely to be found there. A linear
 * scan of a fixed table gives the first row that contains the frequency, and a frequency in no row
 * gets a general label for its part of the spectrum, so the lookup never comes back without a
 * text.
 */
#include "diag/band_hints.h"

namespace orvane::diag {

// Row order decides overlaps, so a narrow row must precede a wider one around it: ADS-B stands
// before 960-1215 and wins at 1090.0. BAND_HINT_ROWS has to change along with the number of rows.
const std::array<BandHintRow, BAND_HINT_ROWS> BAND_HINTS = {{
    {1.0, 1.71, "AM Medium Wave"},
    {1.8, 2.0, "160m Ham"},
    {3.5, 3.8, "80m Ham"},
    {5.9, 6.2, "HF Shortwave"},
    {7.0, 7.2, "40m Ham"},
    {7.2, 7.45, "HF Shortwave"},
    {9.4, 9.9, "HF Shortwave"},
    {11.6, 12.1, "HF Shortwave"},
    {13.57, 13.87, "HF Shortwave"},
    {14.0, 14.35, "20m Ham"},
    {15.1, 15.8, "HF Shortwave"},
    {17.48, 17.9, "HF Shortwave"},
    {21.0, 21.45, "15m Ham"},
    {21.45, 21.85, "HF Shortwave"},
    {24.89, 24.99, "12m Ham"},
    {26.96, 27.41, "CB Radio 27MHz"},
    {28.0, 29.7, "10m Ham"},
    {29.7, 50.0, "VHF Low Land Mobile"},
    {50.0, 54.0, "6m Ham"},
    {68.0, 87.5, "VHF Mid Land Mobile"},
    {87.5, 108.0, "FM Broadcast"},
    {108.0, 117.975, "Aviation VOR/ILS"},
    {117.975, 137.0, "Airband AM Voice"},
    {137.0, 138.0, "Weather Sat 137MHz"},
    {144.0, 146.0, "2m Ham"},
    {146.0, 156.0, "VHF Business/PMR"},
    {156.0, 162.5, "Marine VHF/AIS"},
    {162.5, 174.0, "VHF Emergency/Pager"},
    {174.0, 230.0, "DAB+/VHF TV"},
    {230.0, 380.0, "UHF Mil-Air"},
    {380.0, 400.0, "TETRA/C2000"},
    {400.0, 406.0, "Radiosonde/Met"},
    {406.0, 430.0, "UHF Business/PMR"},
    {430.0, 440.0, "70cm/ISM 433"},
    {446.0, 446.2, "PMR446"},
    {450.0, 470.0, "UHF Business/Trunked"},
    {470.0, 694.0, "DVB-T/UHF TV"},
    {703.0, 788.0, "5G/LTE 700 (B28)"},
    {791.0, 862.0, "LTE 800 (B20)"},
    {863.0, 870.0, "LoRa/ISM 868"},
    {880.0, 960.0, "GSM/LTE 900"},
    {1089.5, 1090.5, "ADS-B 1090"},
    {960.0, 1215.0, "Aviation DME/SSR"},
    {1215.0, 1300.0, "GNSS L2/23cm Radar"},
    {1525.0, 1559.0, "Inmarsat L-Band"},
    {1559.0, 1610.0, "GNSS/GPS L1"},
    {1616.0, 1626.5, "Iridium Sat"},
    {1710.0, 1880.0, "LTE 1800 (B3)"},
    {1880.0, 1900.0, "DECT 1.9G"},
    {1920.0, 2170.0, "LTE/UMTS 2100 (B1)"},
    {2400.0, 2483.5, "2.4G Wi-Fi/BT"},
    {2500.0, 2690.0, "LTE 2600 (B7)"},
    {2700.0, 3400.0, "S-Band Radar"},
    {3400.0, 3800.0, "5G n78 3.5G"},
    {3800.0, 4200.0, "C-Band Sat"},
    {4200.0, 4400.0, "Radar Altimeter"},
    {4400.0, 5000.0, "4.4-5.0G Fixed"},
    {5150.0, 5250.0, "5G Wi-Fi UNII-1"},
    {5250.0, 5350.0, "5G Wi-Fi UNII-2A"},
    {5470.0, 5725.0, "5G Wi-Fi UNII-2C"},
    {5725.0, 5875.0, "5.8G ISM/Wi-Fi"},
    {5925.0, 6000.0, "Wi-Fi 6E 6GHz"},
}};

std::string_view band_hint(double freq_mhz) {
    for (const auto& row : BAND_HINTS) {
        // Both edges are inclusive, so a shared edge goes to the earlier row: 7.2 is "40m Ham",
        // not "HF Shortwave".
        if (freq_mhz >= row.low_mhz && freq_mhz <= row.high_mhz)
            return row.label;
    }
    // Reached only in gaps between rows or outside the table: 10.0 gives "HF Utility", 140.0 "VHF
    // Signal", 445.0 "UHF Signal" and 6100.0 "SHF Signal".
    if (freq_mhz < 30.0)
        return "HF Utility";
    if (freq_mhz < 300.0)
        return "VHF Signal";
    if (freq_mhz < 3000.0)
        return "UHF Signal";
    return "SHF Signal";
}

}  // namespace orvane::diag
