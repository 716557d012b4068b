// neighbours
