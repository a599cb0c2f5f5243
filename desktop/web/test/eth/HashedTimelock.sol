// SPDX-License-Identifier: MIT
// The swap contract on Ethereum: ether held under a SHA-256 hash lock and a
// timelock. The recipient's ether is released to whoever reveals the preimage
// before the timelock (always paid to the recipient), and returned to the
// sender from the timelock on. The preimage stays readable in `locks`, so the
// other chain's side of a swap can be claimed with it.
pragma solidity 0.8.37;

contract HashedTimelock {
    struct Lock {
        address sender;
        address recipient;
        address token;
        uint256 amount;
        bytes32 hashlock;
        uint64 timelock;
        uint8 state; // 0 none, 1 open, 2 claimed, 3 refunded
        bytes32 preimage;
    }

    mapping(bytes32 => Lock) public locks;
    uint256 private made;

    event Locked(bytes32 indexed id, address sender, address recipient, address token, uint256 amount,
                 bytes32 hashlock, uint64 timelock);
    event Claimed(bytes32 indexed id, bytes32 preimage);
    event Refunded(bytes32 indexed id);

    function lock(address recipient, address token, uint256 amount, bytes32 hashlock, uint64 timelock)
        external payable returns (bytes32 id)
    {
        require(token == address(0), "ether only");
        require(amount > 0 && msg.value == amount, "the value must be the amount");
        require(recipient != address(0), "no recipient");
        require(timelock > block.timestamp, "the timelock has passed");
        made += 1;
        id = keccak256(abi.encode(block.chainid, address(this), made, msg.sender, recipient, amount, hashlock,
                                  timelock));
        locks[id] = Lock(msg.sender, recipient, token, amount, hashlock, timelock, 1, bytes32(0));
        emit Locked(id, msg.sender, recipient, token, amount, hashlock, timelock);
    }

    function claim(bytes32 id, bytes32 preimage) external {
        Lock storage l = locks[id];
        require(l.state == 1, "not open");
        require(block.timestamp < l.timelock, "the timelock has passed");
        require(sha256(abi.encodePacked(preimage)) == l.hashlock, "wrong preimage");
        l.state = 2;
        l.preimage = preimage;
        emit Claimed(id, preimage);
        (bool ok, ) = l.recipient.call{value: l.amount}("");
        require(ok, "payment failed");
    }

    function refund(bytes32 id) external {
        Lock storage l = locks[id];
        require(l.state == 1, "not open");
        require(block.timestamp >= l.timelock, "the timelock has not passed");
        l.state = 3;
        emit Refunded(id);
        (bool ok, ) = l.sender.call{value: l.amount}("");
        require(ok, "payment failed");
    }
}
