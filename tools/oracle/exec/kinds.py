"""The rules of each of the 26 kinds: a check that returns the sender's own
need (the coins the kind draws from the sender's spendable balance) or
refuses, and an effect run after the frame has charged the fee."""
from . import pending as P, safety as SF, staking as S, assets as A, htlc_names as H

RULES = {
    "transfer": (P.check_transfer, P.exec_transfer),
    "bond": (S.check_bond, S.exec_bond),
    "unbond": (S.check_unbond, S.exec_unbond),
    "set_safety": (SF.check_set_safety, SF.exec_set_safety),
    "cancel_pending": (P.check_cancel_pending, P.exec_cancel_pending),
    "propose_recovery": (SF.check_propose_recovery, SF.exec_propose_recovery),
    "approve_recovery": (SF.check_approve_recovery, SF.exec_approve_recovery),
    "cancel_recovery": (SF.check_cancel_recovery, SF.exec_cancel_recovery),
    "claim_inheritance": (SF.check_claim_inheritance, SF.exec_claim_inheritance),
    "heartbeat": (SF.check_heartbeat, SF.exec_heartbeat),
    "issue_asset": (A.check_issue_asset, A.exec_issue_asset),
    "mint": (A.check_mint, A.exec_mint),
    "asset_transfer": (A.check_asset_transfer, A.exec_asset_transfer),
    "burn": (A.check_burn, A.exec_burn),
    "set_frozen": (A.check_set_frozen, A.exec_set_frozen),
    "clawback": (A.check_clawback, A.exec_clawback),
    "update_asset": (A.check_update_asset, A.exec_update_asset),
    "delegate": (S.check_delegate, S.exec_delegate),
    "undelegate": (S.check_undelegate, S.exec_undelegate),
    "claim_rewards": (S.check_claim_rewards, S.exec_claim_rewards),
    "set_commission": (S.check_set_commission, S.exec_set_commission),
    "htlc_lock": (H.check_htlc_lock, H.exec_htlc_lock),
    "htlc_claim": (H.check_htlc_claim, H.exec_settled),
    "htlc_refund": (H.check_htlc_refund, H.exec_settled),
    "register_name": (H.check_register_name, H.exec_register_name),
    "release_name": (H.check_release_name, H.exec_release_name),
}
assert len(RULES) == 26
