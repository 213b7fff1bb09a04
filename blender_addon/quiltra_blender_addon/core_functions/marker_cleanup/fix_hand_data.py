"""Hands to wrists: each hand's 21 markers moved, frame by frame, onto the body's wrist marker.

A frame in which either wrist is missing leaves that hand missing in that frame.
"""

from __future__ import annotations


def fix_hand_data(handler):
    print("Fixing hand data (i.e. aligning the `left/right_hand...` data with the body's more "
          "impoverished hand data)")
    try:
        for side in ("right", "left"):
            delta = (handler.get_trajectory(f"{side}_wrist")
                     - handler.get_trajectory(f"{side}_hand_wrist"))
            handler.translate(delta, component_name=f"{side}_hand")
        handler.mark_processing_stage("fixed_hand_data")
    except Exception as e:
        print("Error while fixing hand data:")
        print(" error:")
        print(f" {e}")
        print(e)
        raise
    print("Finished fixing hand data!")
    return handler
