# Draws the two admin pictures: 0.png heads the navigation column, 1.png is the forms' submit
# button. Run it to make them again: python3 make_images.py
import os
HERE = os.path.dirname(os.path.abspath(__file__))
import zlib, struct
def png(path, w, h, pixels):
    raw = b''.join(b'\x00' + bytes(sum((pixels[y][x] for x in range(w)), ())) for y in range(h))
    def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    open(path, 'wb').write(data)

FONT = {
 'S': ["01111","10000","10000","01110","00001","00001","11110"],
 'u': ["00000","00000","10001","10001","10001","10011","01101"],
 'b': ["10000","10000","10110","11001","10001","10001","11110"],
 'm': ["00000","00000","11010","10101","10101","10101","10101"],
 'i': ["00100","00000","01100","00100","00100","00100","01110"],
 't': ["01000","01000","11100","01000","01000","01001","00110"],
 'v': ["00000","00000","10001","10001","10001","01010","00100"],
 'e': ["00000","00000","01110","10001","11111","10000","01110"],
 'x': ["00000","00000","10001","01010","00100","01010","10001"],
 'o': ["00000","00000","01110","10001","10001","10001","01110"],
}
def text_width(s, scale): return sum(6*scale for _ in s) - scale
def draw_text(pix, s, x0, y0, colour, scale=1):
    x = x0
    for ch in s:
        g = FONT[ch]
        for gy, row in enumerate(g):
            for gx, bit in enumerate(row):
                if bit == '1':
                    for dy in range(scale):
                        for dx in range(scale):
                            pix[y0+gy*scale+dy][x+gx*scale+dx] = colour
        x += 6*scale

# Submit button, 64 x 21: grey face with a dark border and a light bevel.
W, H = 64, 21
face, dark, light, ink = (0xcc,0xcc,0xbb), (0x55,0x55,0x44), (0xf4,0xf4,0xee), (0x22,0x22,0x22)
pix = [[face]*W for _ in range(H)]
for x in range(W): pix[0][x] = dark; pix[H-1][x] = dark; pix[1][x] = light
for y in range(H): pix[y][0] = dark; pix[y][W-1] = dark; pix[y][1] = light if 0<y<H-1 else dark
tw = text_width("Submit", 1)
draw_text(pix, "Submit", (W - tw)//2, (H - 7)//2, ink)
png(os.path.join(HERE, 'imagearray', '1.png'), W, H, pix)

# Navigation picture, 40 x 40: "vexo" on a dark tile with an arrow pointing right.
W, H = 40, 40
bg, fg, arrow = (0x33,0x44,0x55), (0xee,0xee,0xdd), (0xdd,0xaa,0x33)
pix = [[bg]*W for _ in range(H)]
draw_text(pix, "vexo", (W - text_width("vexo",1))//2, 6, fg)
for y in range(22, 34):
    half = 6 - abs(y - 28)
    for x in range(8, 24): pix[y][x] = arrow if abs(y-28) <= 1 else pix[y][x]
    for x in range(24, 24 + half + 1): pix[y][x] = arrow
png(os.path.join(HERE, 'imagearray', '0.png'), W, H, pix)
