# The widget work of one full UI drain, as a plain wish script would do it:
# the same discovery tree (style, columns, scroll bars, tags, tier nodes), the same feed and
# upstream log widgets holding 999 lines, the same row texts, inserts,
# evictions and updates, with no C++ in between. The drain benchmark sources
# this file into an interpreter of its own and times these procedures on the
# same clock as its own drain, so the two figures form a same-run ratio.
#
# Run on its own (wish drain_plain.tcl ?new? ?trees?) it prints the wall time
# of one drain, averaged over 40 drains.

namespace eval plain {
    variable trees {}
    variable feed ""
    variable upstream ""
    variable status ""
    variable next_order 1
    variable oldest_order 1
    variable next_update 1
    variable line_no 0
    variable last_new ""
    variable batch_lines {}
    variable cap 5000
    variable columns {freq power max_power sig_match match ref_name sim rf_diag pass_num first_seen gps hits}
    variable headings {"Freq (MHz)" "Last (dB)" "Max (dB)" "Signature Match (.bin)" "Match (Signal Type)" "Matched Source" "Sim (%)" "RF Diag" "Pass" "First Seen" "GPS Location (Lat, Lon, Alt)" "Hits"}
    variable widths {85 65 65 125 130 175 60 185 45 70 190 45}
    variable tiers {
        tier1 "Tier 1: First Found (#1 - #3)" 3
        tier2 "Tier 2: Early Found (#4 - #6)" 6
        tier3 "Tier 3: Mid Found (#7 - #10)" 10
        tier4 "Tier 4: Latest Found (#11+)" 999999
    }
}

proc plain::tree {frame height} {
    variable columns
    variable headings
    variable widths
    ttk::frame $frame
    set t $frame.tree
    ttk::style configure Discovery.Treeview -font "Helvetica 9" -rowheight 18
    ttk::style configure Discovery.Treeview.Heading -font "Helvetica 9"
    ttk::treeview $t -columns $columns -height $height -style Discovery.Treeview \
        -selectmode browse -yscrollcommand [list $frame.y set] -xscrollcommand [list $frame.x set]
    ttk::scrollbar $frame.y -orient vertical -command [list $t yview]
    ttk::scrollbar $frame.x -orient horizontal -command [list $t xview]
    grid $t -row 0 -column 0 -sticky nsew
    grid $frame.y -row 0 -column 1 -sticky ns
    grid $frame.x -row 1 -column 0 -sticky ew
    grid rowconfigure $frame 0 -weight 1
    grid columnconfigure $frame 0 -weight 1
    $t heading #0 -text "Order / Hierarchy"
    $t column #0 -width 165 -minwidth 20 -stretch 0 -anchor w
    foreach c $columns h $headings w $widths {
        $t heading $c -text $h
        $t column $c -width $w -minwidth 20 -stretch 0 \
            -anchor [expr {$c in {ref_name rf_diag} ? "w" : "center"}]
    }
    set bold "Helvetica 9 bold"
    set italic "Helvetica 9 italic"
    foreach {tag fg font} [list \
            tier1 "" $bold tier2 "" $bold tier3 "" $bold tier4 "" $bold \
            match_primary #1b5e20 $bold match_dup #b71c1c $bold match_pending #6a1b9a "" \
            fade1_normal #6e7781 "" fade1_primary #5d9466 "" fade1_dup #c96b6b "" \
            fade1_pending #9c72b8 "" fade2_normal #a8b0b8 $italic fade2_primary #9bb8a0 $italic \
            fade2_dup #d9a3a3 $italic fade2_pending #c4add6 $italic] {
        $t tag configure $tag -foreground $fg -font $font
    }
    return $t
}

proc plain::log {frame} {
    ttk::frame $frame
    text $frame.text -height 7 -wrap word -state disabled -yscrollcommand [list $frame.scroll set]
    ttk::scrollbar $frame.scroll -orient vertical -command [list $frame.text yview]
    pack $frame.scroll -side right -fill y
    pack $frame.text -side left -fill both -expand 1
    return $frame.text
}

proc plain::setup {tree_count live_rows} {
    variable trees
    variable feed
    variable upstream
    variable status
    wm title . "Orvane-Client V3"
    wm geometry . 1280x960
    set status [ttk::label .status -text "State: Idle"]
    pack .status -side top -fill x
    lappend trees [tree .tab 11]
    pack .tab -side top -fill both -expand 1
    set feed [log .feed]
    pack .feed -side top -fill x
    set upstream [log .upstream]
    pack .upstream -side top -fill x
    if {$tree_count > 1} {
        toplevel .monitor
        wm geometry .monitor 1320x800
        lappend trees [tree .monitor.list 16]
        pack .monitor.list -fill both -expand 1
    }
    for {set i 0} {$i < $live_rows} {incr i} {
        new_row
    }
    set lines {}
    for {set i 0} {$i < 999} {incr i} {
        lappend lines [feed_line]
    }
    append_lines $feed $lines
    append_lines $upstream $lines
    update
}

proc plain::tier_of {order} {
    variable tiers
    foreach {id title last} $tiers {
        if {$order <= $last} {
            return [list $id $title]
        }
    }
}

proc plain::row_texts {order power_db hits} {
    set freq [expr {30.0 + ($order - 1) * 0.01}]
    if {$order % 4 == 1} {
        set tag match_primary
        set values [list [format %.4f $freq] [format %.1f $power_db] [format %.1f $power_db] \
            PRIMARY PRIMARY wifi_ch6.bin [format %.1f%% 55.0] "Band: ISM 2.4 GHz | Stable" \
            2 "17:08:50" "48.137154, 11.576124 (519.0m)" $hits]
    } else {
        set tag ""
        set values [list [format %.4f $freq] [format %.1f $power_db] [format %.1f $power_db] \
            -- -- -- -- "Band: ISM 2.4 GHz | Stable" \
            2 "17:08:50" "48.137154, 11.576124 (519.0m)" $hits]
    }
    set tier [lindex [tier_of $order] 0]
    return [list "sig_[format %.2f $freq]" "#$order Signal ([string toupper $tier])" $values $tag]
}

# A new entry's row at the end of its tier node, the node made first where
# missing, at the place its tier takes among the nodes present.
proc plain::new_row {} {
    variable trees
    variable next_order
    variable last_new
    set order $next_order
    incr next_order
    lassign [tier_of $order] tier title
    lassign [row_texts $order [expr {-52.0 + $order % 23}] 1] id label values tag
    foreach t $trees {
        if {![$t exists $tier]} {
            set position 0
            foreach other {tier1 tier2 tier3 tier4} {
                if {$other eq $tier} break
                if {[$t exists $other]} { incr position }
            }
            $t insert {} $position -id $tier -text $title -open 1 -tags $tier
        }
        $t insert $tier end -id $id -text $label -values $values -tags $tag
    }
    set last_new $id
}

# The oldest entry's row out of every tree, its tier node with it when it
# was the node's last row.
proc plain::evict_oldest {} {
    variable trees
    variable oldest_order
    set id "sig_[format %.2f [expr {30.0 + ($oldest_order - 1) * 0.01}]]"
    incr oldest_order
    foreach t $trees {
        if {![$t exists $id]} continue
        set last_of_tier [expr {[$t next $id] eq "" && [$t prev $id] eq ""}]
        set parent [$t parent $id]
        $t delete $id
        if {$last_of_tier} {
            $t delete $parent
        }
    }
}

proc plain::update_rows {count} {
    variable trees
    variable next_update
    variable oldest_order
    variable next_order
    for {set i 0} {$i < $count} {incr i} {
        if {$next_update >= $next_order} {
            set next_update $oldest_order
        }
        lassign [row_texts $next_update [expr {-50.0 + $i % 17}] [expr {2 + $i}]] id label values tag
        foreach t $trees {
            $t item $id -text $label -values $values -tags $tag
        }
        incr next_update
    }
}

proc plain::feed_line {} {
    variable line_no
    incr line_no
    format {[*] Block %.1f MHz: 31 slice(s) above -55 dB, peak -41.3 dB | line %d} \
        [expr {2400.0 + ($line_no % 200) * 16.0}] $line_no
}

proc plain::append_lines {widget lines} {
    $widget configure -state normal
    $widget insert end "[join $lines \n]\n"
    set last [expr {int([$widget index end-1c])}]
    if {$last > 999} {
        $widget delete 1.0 [expr {$last - 999 + 1}].0
    }
    $widget see end
    $widget configure -state disabled
}

# 16 batches of 31 new entries: rows, evictions past the cap, the NEW lines
# kept for the drain's one feed insertion; then one scroll to the newest row.
proc plain::tree_new {} {
    variable trees
    variable next_order
    variable oldest_order
    variable cap
    variable last_new
    variable batch_lines
    for {set b 0} {$b < 16} {incr b} {
        for {set i 0} {$i < 31} {incr i} {
            if {$next_order - $oldest_order >= $cap} {
                evict_oldest
            }
            new_row
            lappend batch_lines [format {[NEW #%d] %s MHz | Power: %.1f dB | Pass 2 @ 17:08:50 | GPS: 48.137154, 11.576124 (519.0m)} \
                [expr {$next_order - 1}] [string range $last_new 4 end] -47.0]
        }
    }
    foreach t $trees {
        $t see $last_new
    }
}

# The batches' and the queued feed lines in one insertion, the upstream lines
# and the status label.
proc plain::logs {} {
    variable feed
    variable upstream
    variable status
    variable next_order
    variable batch_lines
    set lines $batch_lines
    set batch_lines {}
    for {set i 0} {$i < 40} {incr i} {
        lappend lines [feed_line]
    }
    append_lines $feed $lines
    set lines {}
    for {set i 0} {$i < 20} {incr i} {
        lappend lines "\[+\] Upstream push #$i OK: 31 signals (HTTP 200, 14 ms)"
    }
    append_lines $upstream $lines
    $status configure -text "State: Scanning 2437 MHz | Pass: 2 | Live: $next_order | Logged: $next_order | Matches: 12"
}

proc plain::drain {new} {
    if {$new} {
        tree_new
    } else {
        update_rows 250
    }
    logs
}

if {[info exists argv0] && [file tail $argv0] eq [file tail [info script]]} {
    set new [expr {[llength $argv] > 0 ? [lindex $argv 0] : 1}]
    set tree_count [expr {[llength $argv] > 1 ? [lindex $argv 1] : 1}]
    plain::setup $tree_count 3007
    set us [lindex [time {plain::drain $new; update idletasks} 40] 0]
    puts [format "plain drain (new=%d trees=%d): %.2f ms wall, with redraw" $new $tree_count [expr {$us / 1000.0}]]
    exit 0
}
