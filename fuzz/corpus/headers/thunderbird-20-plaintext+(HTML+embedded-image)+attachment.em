To: test@example.com
From: test@example.com
Subject: 20 plaintext + (HTML + embedded image) + attachment
Message-ID: <1e58c8f2-3a15-96e7-76b7-046cf6e1ce1e@example.com>
Date: Sat, 30 Dec 2017 20:50:01 +0100
User-Agent: Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:59.0) Gecko/20100101
 Thunderbird/59.0a1
MIME-Version: 1.0
Content-Type: multipart/mixed;
 boundary="------------B94553864BC0A4472640622E"
Content-Language: en-GB

